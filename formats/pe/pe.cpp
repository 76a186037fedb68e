#include "formats/pe/pe.h"

#include "formats/common/byte_order.h"
#include "formats/common/lf_count.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace kelbrin::formats::pe {

namespace {

using Bytes = std::span<const unsigned char>;

// Fields read 64 bits wide: sums of hostile offsets and sizes cannot wrap.
std::uint64_t le16(const unsigned char* p) { return formats::le16(p); }
std::uint64_t le32(const unsigned char* p) { return formats::le32(p); }

constexpr std::size_t dos_header_size = 0x40;
constexpr std::size_t coff_size = 24;  // signature and file header
constexpr std::size_t section_record_size = 40;
// The DOS stub lost at most this many bytes before the signature is sought no further.
constexpr std::size_t max_stub_shortfall = 64;
// Zeros that must pad a section's end before the next one's start counts as a landmark.
constexpr std::uint64_t least_padding = 16;
// Ways a landmark may be found, at most, for it to be kept for settling.
constexpr std::size_t max_candidates = 64;

struct Section {
    std::string name;
    std::uint64_t pointer = 0;  // PointerToRawData: a file offset
    std::uint64_t raw_size = 0;
    std::uint64_t data_end = 0;  // where its data ends and the zeros that pad it start, when it says
    std::uint64_t address = 0;   // VirtualAddress: where it is loaded
};

// The data directories whose tables a few bytes tell apart from others.
enum class Directory { exports = 0, imports = 1, resources = 2, exceptions = 3, relocations = 5 };
constexpr Directory checked_directories[] = {Directory::exports, Directory::imports, Directory::resources,
                                             Directory::exceptions, Directory::relocations};
constexpr std::size_t symbol_size = 18;

struct Headers {
    std::uint64_t signature_at = 0;  // in the bytes as they are
    std::uint64_t stub_shortfall = 0;
    std::uint64_t table_end = 0;  // the section table's end, as a file offset
    std::uint64_t checksum = 0;
    std::uint64_t checksum_at = 0;  // in the bytes as they are
    std::uint64_t certificates = 0, certificates_size = 0;
    std::uint64_t image_size = 0;
    std::uint64_t symbols = 0, symbol_count = 0;  // the COFF symbol table, its string table after it
    std::vector<std::pair<Directory, std::uint64_t>> directories;  // with their addresses
    std::vector<Section> sections;  // with raw data, by pointer, not overlapping
};

std::string section_name(const unsigned char* p)
{
    std::string name;
    for (std::size_t i = 0; i < 8 && p[i] != 0; ++i)
        name += p[i] >= 0x20 && p[i] < 0x7F ? static_cast<char>(p[i]) : '?';
    return name.empty() ? "unnamed" : name;
}

// The headers, read from the signature found up to max_stub_shortfall
// bytes before the offset the DOS header gives.
std::optional<Headers> read_headers(Bytes bytes)
{
    if (bytes.size() < dos_header_size)
        return std::nullopt;
    const std::uint64_t e_lfanew = le32(&bytes[0x3C]);
    if (e_lfanew < dos_header_size || e_lfanew > bytes.size())
        return std::nullopt;
    Headers headers;
    bool found = false;
    for (std::uint64_t shift = 0; shift <= max_stub_shortfall && e_lfanew - shift >= dos_header_size; ++shift) {
        // No bound by the stub's LFs: a transfer and then the plain repair
        // each take a CR from its CR CR LF.
        const std::uint64_t at = e_lfanew - shift;
        if (at + coff_size <= bytes.size() && std::memcmp(&bytes[at], "PE\0\0", 4) == 0) {
            headers.signature_at = at;
            headers.stub_shortfall = shift;
            found = true;
            break;
        }
    }
    if (!found)
        return std::nullopt;
    const std::uint64_t sig = headers.signature_at;
    const std::uint64_t count = le16(&bytes[sig + 6]);
    const std::uint64_t optional_size = le16(&bytes[sig + 20]);
    const std::uint64_t optional = sig + coff_size;
    if (count == 0 || count > max_sections || optional + 2 > bytes.size())
        return std::nullopt;
    const std::uint64_t magic = le16(&bytes[optional]);
    const std::uint64_t directories = magic == 0x20B ? 112 : 96;
    if ((magic != 0x10B && magic != 0x20B) || optional_size < directories ||
        optional + optional_size > bytes.size())
        return std::nullopt;
    headers.symbols = le32(&bytes[sig + 12]);
    headers.symbol_count = le32(&bytes[sig + 16]);
    headers.image_size = le32(&bytes[optional + 56]);
    headers.checksum_at = optional + 64;
    headers.checksum = le32(&bytes[headers.checksum_at]);
    const std::uint64_t directory_count = le32(&bytes[optional + directories - 4]);
    for (const Directory directory : checked_directories) {
        const std::uint64_t entry = optional + directories + 8 * static_cast<std::uint64_t>(directory);
        if (static_cast<std::uint64_t>(directory) < directory_count && entry + 8 <= optional + optional_size &&
            le32(&bytes[entry]) != 0 && le32(&bytes[entry + 4]) != 0)
            headers.directories.emplace_back(directory, le32(&bytes[entry]));
    }
    if (directory_count > 4 && directories + 5 * 8 <= optional_size) {
        headers.certificates = le32(&bytes[optional + directories + 4 * 8]);
        headers.certificates_size = le32(&bytes[optional + directories + 4 * 8 + 4]);
    }
    const std::uint64_t table = optional + optional_size;
    if (table + count * section_record_size > bytes.size())
        return std::nullopt;
    // Offsets in the headers are the file's own: the table ends where it
    // would but for the stub's loss.
    headers.table_end = table + count * section_record_size + headers.stub_shortfall;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* record = &bytes[table + i * section_record_size];
        Section section{section_name(record), le32(record + 20), le32(record + 16), 0, le32(record + 12)};
        const std::uint64_t virtual_size = le32(record + 8);
        if (section.raw_size == 0 || section.pointer < headers.table_end)
            continue;
        section.data_end = virtual_size < section.raw_size ? section.pointer + virtual_size : 0;
        headers.sections.push_back(section);
    }
    std::sort(headers.sections.begin(), headers.sections.end(),
              [](const Section& a, const Section& b) { return a.pointer < b.pointer; });
    // Sections sharing bytes say nothing of where each starts.
    std::vector<Section> apart;
    for (const Section& section : headers.sections)
        if (apart.empty() || section.pointer >= apart.back().pointer + apart.back().raw_size)
            apart.push_back(section);
    headers.sections = std::move(apart);
    return headers;
}

// The PE checksum: the file's 16-bit words summed with their carries
// folded back, the checksum field taken as zero, plus the file's length.
std::uint64_t checksum_of(Bytes bytes, std::uint64_t checksum_at)
{
    std::uint64_t sum = 0;
    for (std::uint64_t at = 0; at < bytes.size(); at += 2) {
        if (at == checksum_at || at == checksum_at + 2)
            continue;
        sum += bytes[at] | (at + 1 < bytes.size() ? std::uint64_t{bytes[at + 1]} << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return (sum + bytes.size()) & 0xFFFFFFFF;
}

// A stretch of the file the damage is told of, with where it starts.
struct Part {
    std::string name;
    std::uint64_t start = 0;  // as a file offset
};

// The shortfall before a thing the headers pin to a file offset.
struct Landmark {
    std::uint64_t at = 0;  // file offset
    enum class What { section, table, certificates, strings } what = What::section;
    std::uint64_t padding_from = 0;  // for a section: where the zeros before it start (0: no zeros known)
    std::optional<Directory> table;  // a directory's table that starts here
};

class Locator {
public:
    Locator(Bytes bytes, const Headers& headers, const LfCount& lfs, FormatResult& result)
        : bytes_(bytes), headers_(headers), lfs_(lfs), result_(result)
    {
        parts_.push_back({"PE headers", headers.signature_at + headers.stub_shortfall});
        for (const Section& section : headers.sections)
            parts_.push_back({section.name + " section", section.pointer});
        if (certificates_pinned())
            parts_.push_back({"certificate table", headers.certificates});
        if (headers.symbols >= headers.table_end && headers.symbol_count > 0) {
            parts_.push_back({"symbol table", headers.symbols});
            parts_.push_back({"string table", strings_at()});
        }
        std::stable_sort(parts_.begin(), parts_.end(), [](const Part& a, const Part& b) { return a.start < b.start; });
    }

    void run()
    {
        // Nearly every linker's DOS stub ends its message with CR CR LF,
        // which the plain repair shortens by one as a transfer that lost
        // CRs does: the signature's shift is where the walk starts, not a
        // loss of the program's own.
        last_ = headers_.signature_at + headers_.stub_shortfall;
        shortfall_ = headers_.stub_shortfall;
        std::vector<Landmark> landmarks;
        std::uint64_t data_end = headers_.table_end;
        std::uint64_t end = 0;
        for (const Section& section : headers_.sections) {
            const bool padded = data_end > 0 && section.pointer >= data_end + least_padding;
            landmarks.push_back({section.pointer, Landmark::What::section, padded ? data_end : 0, std::nullopt});
            data_end = section.data_end;
            end = std::max(end, section.pointer + section.raw_size);
        }
        // The tables the data directories point at: at a section's start
        // they tell its zeros apart from the section's own.
        for (const auto& [directory, address] : headers_.directories)
            if (const auto at = file_offset(address)) {
                const auto same = std::find_if(landmarks.begin(), landmarks.end(),
                                               [&](const Landmark& l) { return l.at == *at; });
                if (same != landmarks.end())
                    same->table = directory;
                else
                    landmarks.push_back({*at, Landmark::What::table, 0, directory});
            }
        // A section with neither zeros known before it nor a table at its start tells nothing.
        std::erase_if(landmarks, [](const Landmark& l) {
            return l.what == Landmark::What::section && l.padding_from == 0 && !l.table;
        });
        if (certificates_pinned()) {
            landmarks.push_back({headers_.certificates, Landmark::What::certificates, 0, std::nullopt});
            end = std::max(end, headers_.certificates + headers_.certificates_size);
        }
        if (headers_.symbols >= headers_.table_end && headers_.symbol_count > 0)
            landmarks.push_back({strings_at(), Landmark::What::strings, 0, std::nullopt});
        std::sort(landmarks.begin(), landmarks.end(),
                  [](const Landmark& a, const Landmark& b) { return a.at < b.at; });
        std::vector<Candidates> pending;  // found more than one way since the last placed
        for (const Landmark& landmark : landmarks) {
            if (landmark.at <= last_)
                continue;
            Candidates found{landmark.at, shortfalls_at(landmark)};
            if (found.shortfalls.size() == 1) {
                settle(pending, landmark.at, found.shortfalls.front());
                place(landmark.at, found.shortfalls.front());
                pending.clear();
            } else if (!found.shortfalls.empty()) {
                pending.push_back(std::move(found));
            }
        }
        // The file ends early: what comes after the last landmark lost the rest.
        if (end > last_ && end > bytes_.size() + shortfall_) {
            const std::uint64_t shortfall = end - bytes_.size();
            if (lfs_.in(last_ - shortfall_, bytes_.size()) >= shortfall - shortfall_) {
                settle(pending, end, shortfall);
                place(end, shortfall);
            }
        }
    }

private:
    // A landmark and the shortfalls it may be found at, ascending.
    struct Candidates {
        std::uint64_t at = 0;
        std::vector<std::uint64_t> shortfalls;
    };

    // The string table: after the symbol table (a file offset).
    std::uint64_t strings_at() const { return headers_.symbols + symbol_size * headers_.symbol_count; }

    // The file offset at which the byte loaded at `address` is, if in a section's raw data.
    std::optional<std::uint64_t> file_offset(std::uint64_t address) const
    {
        for (const Section& section : headers_.sections)
            if (address >= section.address && address - section.address < section.raw_size)
                return section.pointer + (address - section.address);
        return std::nullopt;
    }

    bool loaded(std::uint64_t address) const { return address > 0 && address < headers_.image_size; }

    // Whether the bytes at `at` read as the start of the directory's table
    // (each check within its first 32 bytes).
    bool table_at(Directory directory, std::uint64_t at) const
    {
        if (at + 32 > bytes_.size())
            return false;
        const auto word = [&](std::uint64_t offset) { return le32(&bytes_[at + offset]); };
        switch (directory) {
        case Directory::exports:  // flags 0; the name, the address table; names no more than functions
            return word(0) == 0 && loaded(word(12)) && word(20) < 0x10000 && word(24) <= word(20) &&
                   loaded(word(28));
        case Directory::imports:  // the first library's lookup table, name and address table
            return loaded(word(0)) && loaded(word(12)) && loaded(word(16));
        case Directory::resources:  // flags 0, a few entries, the first a directory
            return word(0) == 0 && le16(&bytes_[at + 12]) + le16(&bytes_[at + 14]) > 0 &&
                   le16(&bytes_[at + 12]) + le16(&bytes_[at + 14]) < 0x1000 && (word(20) & 0x80000000u) != 0;
        case Directory::exceptions:  // a function's start and end, its unwind data; the next one after it
            return loaded(word(0)) && word(0) < word(4) && loaded(word(4)) && loaded(word(8)) &&
                   (word(12) == 0 || word(12) >= word(4));
        case Directory::relocations:  // a page, a block's size, an even one
            return word(0) % 0x1000 == 0 && loaded(word(0)) && word(4) >= 8 && word(4) % 2 == 0 &&
                   word(4) <= 8 + 2 * 0x1000;
        }
        return false;
    }

    // Whether the string table starts at `at`: its size, first, takes it to the file's end.
    bool strings_end_file(std::uint64_t at) const
    {
        return at + 4 <= bytes_.size() && le32(&bytes_[at]) >= 4 && at + le32(&bytes_[at]) == bytes_.size();
    }

    bool certificates_pinned() const
    {
        return headers_.certificates >= headers_.table_end && headers_.certificates_size >= 8;
    }

    // Landmarks found more than one way between the last one placed and
    // one placed at `next_at` with `next` bytes lost before it: each
    // shortfall lies between the one before and the one after, and grows by
    // no more than the bytes between them hold LFs. Those left with one way
    // are placed.
    void settle(const std::vector<Candidates>& pending, std::uint64_t next_at, std::uint64_t next)
    {
        const std::size_t count = pending.size();
        // LFs between two landmarks, at the most their shortfalls allow.
        const auto lfs_between = [&](std::uint64_t from, std::uint64_t to) {
            return lfs_.in(from - std::min(from, next), to - std::min(to, shortfall_));
        };
        std::vector<std::uint64_t> least(count), most(count, next);
        for (std::size_t i = count; i-- > 0;) {
            const std::uint64_t after_at = i + 1 < count ? pending[i + 1].at : next_at;
            const std::uint64_t after_least = i + 1 < count ? least[i + 1] : next;
            least[i] = std::max(shortfall_, after_least - std::min(after_least, lfs_between(pending[i].at, after_at)));
        }
        std::uint64_t before_most = shortfall_;
        std::uint64_t before_at = last_;
        for (std::size_t i = 0; i < count; ++i) {
            most[i] = std::min(most[i], before_most + lfs_between(before_at, pending[i].at));
            if (i > 0)
                least[i] = std::max(least[i], least[i - 1]);
            std::vector<std::uint64_t> left;
            for (const std::uint64_t shortfall : pending[i].shortfalls)
                if (shortfall >= least[i] && shortfall <= most[i])
                    left.push_back(shortfall);
            if (left.size() == 1)
                place(pending[i].at, left.front());
            before_most = most[i];
            before_at = pending[i].at;
        }
    }

    // The landmark at file offset `at` is found `shortfall` bytes before it:
    // what lies between the last one and it lost the growth.
    void place(std::uint64_t at, std::uint64_t shortfall)
    {
        if (shortfall > shortfall_) {
            const std::size_t first = part_of(last_);
            const std::size_t last = part_of(at - 1);
            std::string name = parts_[first].name;
            if (last != first)
                name += (last == first + 1 ? " and " : " to ") + parts_[last].name;
            const std::uint64_t start = std::max(parts_[first].start, last_);
            note_damage(result_, {.unit = name, .offset = start - shortfall_, .short_by = shortfall - shortfall_,
                                  .restored = false, .why = "located only"});
        }
        shortfall_ = shortfall;
        last_ = at;
    }

    std::size_t part_of(std::uint64_t at) const
    {
        std::size_t found = 0;
        for (std::size_t i = 0; i < parts_.size(); ++i)
            if (parts_[i].start <= at)
                found = i;
        return found;
    }

    // The shortfalls, from the last placed one's on and growing by no more
    // than the bytes between hold LFs, at which the landmark is found: the
    // certificate table's header at the least; a section's start wherever
    // the zeros that pad the section before it end (more than one way where
    // a section ends or starts with zeros of its own).
    std::vector<std::uint64_t> shortfalls_at(const Landmark& landmark) const
    {
        if (landmark.at < shortfall_ || landmark.at - shortfall_ > bytes_.size())
            return {};
        const std::uint64_t expected = landmark.at - shortfall_;  // where it is if nothing more was lost
        const std::uint64_t from = last_ - shortfall_;
        const std::uint64_t most = std::min<std::uint64_t>(max_shortfall, lfs_.in(from, expected));
        if (landmark.what == Landmark::What::certificates || landmark.what == Landmark::What::strings) {
            for (std::uint64_t extra = 0; extra <= most && expected - extra > from; ++extra)
                if (landmark.what == Landmark::What::certificates ? certificate_at(expected - extra)
                                                                 : strings_end_file(expected - extra))
                    return {shortfall_ + extra};
            return {};
        }
        const std::uint64_t padding = landmark.padding_from == 0
                                          ? 0
                                          : std::min<std::uint64_t>(landmark.at - landmark.padding_from, max_shortfall);
        // A table there and zeros before it; where no start has both (a
        // writer that pads with something else: MSVC's resources end in
        // "PADDINGXX"), the table alone.
        std::vector<std::uint64_t> found, table_only;
        std::uint64_t zeros = 0;  // the run of zeros just before `start`
        const std::uint64_t lowest = expected - std::min(most, expected - from);
        for (std::uint64_t start = lowest - std::min(lowest, padding); start <= expected; ++start) {
            const bool table = start >= lowest && (!landmark.table || table_at(*landmark.table, start));
            if (table && landmark.table)
                table_only.push_back(shortfall_ + (expected - start));
            if (table && zeros >= padding)
                found.push_back(shortfall_ + (expected - start));
            if (start < bytes_.size())
                zeros = bytes_[start] == 0 ? zeros + 1 : 0;
        }
        if (found.empty())
            found = std::move(table_only);
        std::reverse(found.begin(), found.end());
        return found.size() <= max_candidates ? found : std::vector<std::uint64_t>{};
    }

    bool certificate_at(std::uint64_t at) const
    {
        if (at + 8 > bytes_.size())
            return false;
        const std::uint64_t length = le32(&bytes_[at]);
        return length >= 8 && length <= headers_.certificates_size && headers_.certificates_size - length < 8 &&
               le16(&bytes_[at + 4]) == 0x0200 && le16(&bytes_[at + 6]) == 0x0002;
    }

    Bytes bytes_;
    const Headers& headers_;
    const LfCount& lfs_;
    FormatResult& result_;
    std::vector<Part> parts_;
    std::uint64_t last_ = 0;       // the last landmark placed, as a file offset
    std::uint64_t shortfall_ = 0;  // and the bytes lost before it
};

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    return head.size() >= 2 && head[0] == 'M' && head[1] == 'Z';
}

std::size_t stub_crlf_pairs(std::span<const unsigned char> head)
{
    if (head.size() < dos_header_size)
        return 0;
    const std::size_t stub_end = static_cast<std::size_t>(std::min<std::uint64_t>(le32(&head[0x3C]), head.size()));
    std::size_t pairs = 0;
    for (std::size_t at = dos_header_size; at + 1 < stub_end; ++at)
        pairs += head[at] == 0x0D && head[at + 1] == 0x0A;
    return pairs;
}

FormatResult locate(std::span<const unsigned char> bytes)
{
    if (!recognises(bytes))
        return {};
    const LfCount lfs(bytes);
    const auto headers = read_headers(bytes);
    if (!headers)
        return {};
    FormatResult result;
    result.format = "PE";
    result.unit_name = "part";
    result.units = 2 + headers->sections.size();
    if (headers->checksum != 0 && headers->checksum_at % 2 == 0 &&
        checksum_of(bytes, headers->checksum_at) == headers->checksum) {
        result.verdict = Verdict::whole;
        return result;
    }
    Locator(bytes, *headers, lfs, result).run();
    if (result.short_units == 0)
        return {};
    result.verdict = Verdict::located;
    return result;
}

}  // namespace kelbrin::formats::pe
