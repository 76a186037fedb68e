#include "formats/pdf/pdf.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelbrin::formats::pdf {

namespace {

using Bytes = std::span<const unsigned char>;

bool is_space(unsigned char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0;
}

bool is_delimiter(unsigned char c)
{
    return is_space(c) || c == '<' || c == '[' || c == '/' || c == '%' || c == '(';
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool word_at(Bytes bytes, std::size_t at, const char* word)
{
    const std::size_t length = std::strlen(word);
    return at + length <= bytes.size() && std::memcmp(&bytes[at], word, length) == 0;
}

// Reads the non-negative integer at `at` (at most 12 digits); moves past it.
std::optional<std::uint64_t> number_at(Bytes bytes, std::size_t& at)
{
    const std::size_t start = at;
    std::uint64_t value = 0;
    while (at < bytes.size() && is_digit(bytes[at]) && at - start < 12)
        value = value * 10 + (bytes[at++] - '0');
    if (at == start)
        return std::nullopt;
    return value;
}

// Where `word` next occurs in bytes from `from` on, or bytes.size().
std::size_t find(Bytes bytes, std::size_t from, std::string_view word)
{
    if (from >= bytes.size())
        return bytes.size();
    return static_cast<std::size_t>(
        std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), word.begin(), word.end()) -
        bytes.begin());
}

void skip_space(Bytes bytes, std::size_t& at)
{
    while (at < bytes.size() && is_space(bytes[at]))
        ++at;
}

using ObjectId = std::pair<std::uint64_t, std::uint64_t>;  // number, generation

// Where each object's header ("12 0 obj") stands in the bytes, in order.
std::map<ObjectId, std::vector<std::size_t>> object_headers(Bytes bytes)
{
    std::map<ObjectId, std::vector<std::size_t>> headers;
    for (std::size_t at = 0; at + 3 <= bytes.size(); ++at) {
        at = find(bytes, at, "obj");
        if (at + 3 > bytes.size())
            break;
        if (at + 3 < bytes.size() && !is_delimiter(bytes[at + 3]))
            continue;
        // Back over: space, generation, space, number.
        std::size_t p = at;
        const auto back_over = [&](bool digits) {
            const std::size_t end = p;
            while (p > 0 && (digits ? is_digit(bytes[p - 1]) : is_space(bytes[p - 1])) && end - p < 12)
                --p;
            return p < end;
        };
        if (!back_over(false) || !back_over(true))
            continue;
        std::size_t generation_at = p;
        if (!back_over(false) || !back_over(true))
            continue;
        if (p > 0 && !is_delimiter(bytes[p - 1]) && bytes[p - 1] != '>' && bytes[p - 1] != ']')
            continue;
        std::size_t number_from = p;
        const auto number = number_at(bytes, number_from);
        const auto generation = number_at(bytes, generation_at);
        if (number && generation)
            headers[{*number, *generation}].push_back(p);
    }
    return headers;
}

struct Entry {
    std::uint64_t offset = 0;
    std::uint64_t generation = 0;
    bool in_use = false;
};

// The entries of the cross-reference table whose keyword is at `at`;
// those of later tables (incremental updates) replace earlier ones.
void read_table(Bytes bytes, std::size_t at, std::map<std::uint64_t, Entry>& entries)
{
    at += 4;
    while (true) {
        skip_space(bytes, at);
        const auto first = number_at(bytes, at);
        skip_space(bytes, at);
        const auto count = number_at(bytes, at);
        if (!first || !count)
            return;
        // Each entry takes at least 18 bytes: a count past the end is a lie.
        for (std::uint64_t i = 0; i < *count && at + 18 <= bytes.size(); ++i) {
            skip_space(bytes, at);
            const auto offset = number_at(bytes, at);
            skip_space(bytes, at);
            const auto generation = number_at(bytes, at);
            skip_space(bytes, at);
            if (!offset || !generation || at >= bytes.size() || (bytes[at] != 'n' && bytes[at] != 'f'))
                return;
            entries[*first + i] = {*offset, *generation, bytes[at] == 'n'};
            ++at;
        }
    }
}

// The integers after `key` (a name, as "/W") in `dict`: one, or those of
// the array that follows it.
std::vector<std::uint64_t> numbers_of(Bytes dict, const char* key)
{
    std::vector<std::uint64_t> values;
    const std::size_t length = std::strlen(key);
    std::size_t at = find(dict, 0, key);
    if (at == dict.size())
        return values;
    at += length;
    if (at < dict.size() && !is_delimiter(dict[at]) && dict[at] != '[')
        return values;  // a longer name
    skip_space(dict, at);
    const bool array = at < dict.size() && dict[at] == '[';
    if (array)
        ++at;
    while (values.size() < 4096) {
        skip_space(dict, at);
        const auto value = number_at(dict, at);
        if (!value)
            break;
        values.push_back(*value);
        if (!array)
            break;
    }
    return values;
}

// zlib data inflated, at most `most` bytes of it (what came out before an
// error too: a cut stream still gives its first entries).
std::vector<unsigned char> inflated(Bytes data, std::size_t most)
{
    std::vector<unsigned char> out;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return out;
    stream.next_in = const_cast<unsigned char*>(data.data());
    stream.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    std::array<unsigned char, 16384> buffer;
    int status = Z_OK;
    while (status == Z_OK && out.size() < most) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        status = inflate(&stream, Z_NO_FLUSH);
        out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
        if (stream.avail_out == buffer.size())
            break;
    }
    inflateEnd(&stream);
    return out;
}

// PNG predictors (10-15) undone, one byte per sample: rows of a filter
// byte and `columns` bytes.
std::vector<unsigned char> unpredicted(const std::vector<unsigned char>& rows, std::size_t columns)
{
    std::vector<unsigned char> out;
    std::vector<unsigned char> above(columns, 0);
    for (std::size_t at = 0; columns > 0 && at + 1 + columns <= rows.size(); at += 1 + columns) {
        const unsigned filter = rows[at];
        std::vector<unsigned char> row(rows.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                       rows.begin() + static_cast<std::ptrdiff_t>(at + 1 + columns));
        for (std::size_t i = 0; i < columns; ++i) {
            const int left = i > 0 ? row[i - 1] : 0;
            const int up = above[i];
            const int corner = i > 0 ? above[i - 1] : 0;
            int predicted = 0;
            if (filter == 1)
                predicted = left;
            else if (filter == 2)
                predicted = up;
            else if (filter == 3)
                predicted = (left + up) / 2;
            else if (filter == 4) {
                const int p = left + up - corner;
                const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
                predicted = pa <= pb && pa <= pc ? left : pb <= pc ? up : corner;
            }
            row[i] = static_cast<unsigned char>(row[i] + predicted);
        }
        out.insert(out.end(), row.begin(), row.end());
        above = row;
    }
    return out;
}

// The entries of the cross-reference stream whose dictionary starts at
// `dict_from` (PDF 1.5): only objects stored at an offset (type 1) are
// placed; those inside object streams have none.
void read_stream_table(Bytes bytes, std::size_t dict_from, std::map<std::uint64_t, Entry>& entries)
{
    const std::size_t keyword = find(bytes, dict_from, "stream");
    if (keyword == bytes.size())
        return;
    const Bytes dict = bytes.subspan(dict_from, keyword - dict_from);
    std::size_t data_from = keyword + 6;
    if (data_from < bytes.size() && bytes[data_from] == '\r')
        ++data_from;
    if (data_from < bytes.size() && bytes[data_from] == '\n')
        ++data_from;
    const std::vector<std::uint64_t> widths = numbers_of(dict, "/W");
    const std::vector<std::uint64_t> size = numbers_of(dict, "/Size");
    if (widths.size() != 3 || size.size() != 1 || find(dict, 0, "/FlateDecode") == dict.size())
        return;
    std::vector<std::uint64_t> index = numbers_of(dict, "/Index");
    if (index.empty())
        index = {0, size[0]};
    const std::size_t entry_size = static_cast<std::size_t>(widths[0] + widths[1] + widths[2]);
    if (entry_size == 0 || entry_size > 32 || widths[1] > 8 || widths[2] > 8)
        return;
    // What the table can hold, at most: its entries, with a filter byte each.
    const std::size_t most = std::min<std::uint64_t>(size[0], bytes.size()) * (entry_size + 1);
    std::vector<unsigned char> table = inflated(bytes.subspan(data_from), most);
    const std::vector<std::uint64_t> predictor = numbers_of(dict, "/Predictor");
    if (!predictor.empty() && predictor[0] >= 10) {
        const std::vector<std::uint64_t> columns = numbers_of(dict, "/Columns");
        table = unpredicted(table, columns.empty() ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(columns[0], 64)));
    }
    const auto field = [&](std::size_t& at, std::uint64_t width) {
        std::uint64_t value = 0;
        for (std::uint64_t i = 0; i < width; ++i)
            value = value << 8 | table[at++];
        return value;
    };
    std::size_t at = 0;
    for (std::size_t s = 0; s + 1 < index.size(); s += 2)
        for (std::uint64_t i = 0; i < index[s + 1] && at + entry_size <= table.size(); ++i) {
            const std::uint64_t type = widths[0] == 0 ? 1 : field(at, widths[0]);
            const std::uint64_t offset = field(at, widths[1]);
            const std::uint64_t generation = field(at, widths[2]);
            if (type == 1)
                entries[index[s] + i] = {offset, generation, true};
            else if (type == 0)
                entries[index[s] + i] = {0, generation, false};
        }
}

// Where the dictionaries of cross-reference streams start ("/Type /XRef" in them).
std::vector<std::size_t> stream_table_positions(Bytes bytes)
{
    std::vector<std::size_t> tables;
    for (std::size_t position = find(bytes, 0, "/XRef"); position < bytes.size(); position = find(bytes, position + 1, "/XRef")) {
        // Its dictionary: the last "<<" before it, within reach.
        const std::size_t reach = position > 4096 ? position - 4096 : 0;
        for (std::size_t p = position; p > reach; --p)
            if (bytes[p - 1] == '<' && p >= 2 && bytes[p - 2] == '<') {
                tables.push_back(p - 2);
                break;
            }
    }
    return tables;
}

// The positions of the "xref" keywords that open a table (not "startxref").
std::vector<std::size_t> table_positions(Bytes bytes)
{
    std::vector<std::size_t> tables;
    for (std::size_t at = 0; at + 4 <= bytes.size(); ++at) {
        at = find(bytes, at, "xref");
        if (at + 4 > bytes.size())
            break;
        if ((at == 0 || is_space(bytes[at - 1])) && at + 4 < bytes.size() && is_space(bytes[at + 4]))
            tables.push_back(at);
    }
    return tables;
}

// The offset `startxref` gives, read near the end.
std::optional<std::uint64_t> start_of_table(Bytes bytes)
{
    const std::size_t tail = bytes.size() > 1024 ? bytes.size() - 1024 : 0;
    std::optional<std::uint64_t> offset;
    for (std::size_t at = tail; at + 9 <= bytes.size(); ++at)
        if (word_at(bytes, at, "startxref")) {
            std::size_t p = at + 9;
            skip_space(bytes, p);
            offset = number_at(bytes, p);
        }
    return offset;
}

struct Placed {
    std::uint64_t number = 0;
    std::uint64_t offset = 0;         // where the table says it starts
    std::optional<std::size_t> found;  // where its header is, at or before that
};

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    return word_at(head, 0, "%PDF-");
}

FormatResult locate(std::span<const unsigned char> bytes)
{
    FormatResult result;
    result.format = "PDF";
    result.unit_name = "object";
    const std::vector<std::size_t> tables = table_positions(bytes);
    std::map<std::uint64_t, Entry> entries;
    for (const std::size_t table : tables)
        read_table(bytes, table, entries);
    const std::vector<std::size_t> stream_tables = tables.empty() ? stream_table_positions(bytes) : std::vector<std::size_t>{};
    for (const std::size_t table : stream_tables)
        read_stream_table(bytes, table, entries);
    const auto headers = object_headers(bytes);

    std::vector<Placed> objects;
    for (const auto& [number, entry] : entries) {
        if (!entry.in_use || entry.offset == 0)
            continue;
        Placed placed{.number = number, .offset = entry.offset, .found = std::nullopt};
        if (const auto h = headers.find({number, entry.generation}); h != headers.end()) {
            const auto after = std::upper_bound(h->second.begin(), h->second.end(), entry.offset);
            if (after != h->second.begin())
                placed.found = *(after - 1);
        }
        objects.push_back(placed);
    }
    std::sort(objects.begin(), objects.end(), [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
    result.units = objects.size();

    const char* why = "located only";
    std::uint64_t shortfall = 0;  // bytes missing before the object looked at
    const auto name = [&](const std::string& unit, std::size_t at, std::uint64_t grown) {
        note_damage(result, {.unit = unit, .offset = at, .short_by = grown, .restored = false, .why = why});
    };
    std::string previous = "header";
    std::size_t previous_at = 0;
    for (const Placed& object : objects) {
        // Not at or before its offset: a writer's own slip, or bytes added
        // (cooked); it tells nothing of bytes lost.
        if (!object.found)
            continue;
        const std::uint64_t now = object.offset - *object.found;
        if (now > shortfall)
            name(previous, previous_at, now - shortfall);
        shortfall = std::max(shortfall, now);
        previous = "object " + std::to_string(object.number);
        previous_at = *object.found;
    }
    // The last table is where startxref says, less what was lost before it.
    if (const auto declared = start_of_table(bytes); declared && !tables.empty()) {
        const std::size_t last = tables.back();
        if (*declared > last && *declared - last > shortfall)
            name(previous, previous_at, *declared - last - shortfall);
    }
    if (result.short_units == 0)
        return {};  // nothing the structure shows: the verdicts decide
    result.verdict = Verdict::located;
    return result;
}

}  // namespace kelbrin::formats::pdf
