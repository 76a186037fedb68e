/*
 * Dispatches on the kind of file: a file's first bytes are matched to a Kind, and that Kind then
 * selects which format's functions run on the whole file. Formats with a restore of their own are
 * verified and restored by it, while the others go through their locate function for both jobs.
 * Nothing is kept between calls, so the caller carries the Kind from recognition to the later
 * steps. A new format needs a case in each switch as well as a place in the recognition order.
 */
#include "formats/restore.h"

#include "formats/flac/flac.h"
#include "formats/font/font.h"
#include "formats/gzip/gzip.h"
#include "formats/jpeg/segments.h"
#include "formats/mp4/mp4.h"
#include "formats/pdf/pdf.h"
#include "formats/pe/pe.h"
#include "formats/ogg/ogg.h"
#include "formats/png/png.h"
#include "formats/zip/zip.h"

namespace kelbrin::formats {

Kind recognise(std::span<const unsigned char> head)
{
    // The first format to claim the head wins, so the order of these tests decides whenever two
    // would accept the same bytes.
    if (png::recognises(head))
        return Kind::png;
    if (ogg::recognises(head))
        return Kind::ogg;
    if (flac::recognises(head))
        return Kind::flac;
    if (zip::recognises(head))
        return Kind::zip;
    if (gzip::recognises(head))
        return Kind::gzip;
    if (pdf::recognises(head))
        return Kind::pdf;
    if (font::recognises(head))
        return Kind::font;
    if (jpeg::recognises(head))
        return Kind::jpeg;
    if (mp4::recognises(head))
        return Kind::mp4;
    // "MZ" is two bytes: last, so that it takes no file another format claims.
    if (pe::recognises(head))
        return Kind::pe;
    return Kind::none;
}

std::size_t own_crlf_pairs(Kind kind, std::span<const unsigned char> head)
{
    // Other kinds answer 0 without their head being looked at.
    return kind == Kind::pe ? pe::stub_crlf_pairs(head) : 0;
}

FormatResult verify(Kind kind, std::span<const unsigned char> bytes)
{
    switch (kind) {
    case Kind::png:
        return png::verify(bytes);
    case Kind::ogg:
        return ogg::verify(bytes);
    case Kind::flac:
        return flac::verify(bytes);
    case Kind::zip:
        return zip::verify(bytes);
    case Kind::gzip:
        return gzip::verify(bytes);
    case Kind::pdf:
        // From here on the kinds have no verify: locate's result is passed on unfiltered, whole
        // verdicts included, unlike in restore() below.
        return pdf::locate(bytes);
    case Kind::font:
        return font::locate(bytes);
    case Kind::jpeg:
        return jpeg::locate(bytes);
    case Kind::mp4:
        return mp4::locate(bytes);
    case Kind::pe:
        return pe::locate(bytes);
    case Kind::none:
        break;
    }
    return {};
}

namespace {

// What -g makes of a format it only locates: the damage, or nothing to say
// (a whole one is left to the verdicts, which also look at the file as it
// was: what the plain repair left may be whole and still not the file).
FormatResult located(FormatResult found)
{
    // Any verdict but located, whole included, is swapped for a default-constructed result.
    return found.verdict == Verdict::located ? found : FormatResult{};
}

}  // namespace

FormatResult restore(Kind kind, std::span<const unsigned char> bytes)
{
    switch (kind) {
    case Kind::png:
        return png::restore(bytes);
    case Kind::ogg:
        return ogg::restore(bytes);
    case Kind::flac:
        return flac::restore(bytes);
    case Kind::zip:
        return zip::restore(bytes);
    case Kind::gzip:
        return gzip::restore(bytes);
    case Kind::pdf:
        // The kinds wrapped in located() here must stay the same as those located_only() lists in
        // the header.
        return located(pdf::locate(bytes));
    case Kind::font:
        return located(font::locate(bytes));
    case Kind::jpeg:
        return located(jpeg::locate(bytes));
    case Kind::mp4:
        return located(mp4::locate(bytes));
    case Kind::pe:
        return located(pe::locate(bytes));
    case Kind::none:
        break;
    }
    return {};
}

FormatResult too_large(Kind kind)
{
    FormatResult result;
    // Kinds that are only located, and none, end up with nullptr, which the test below relies on.
    result.format = kind == Kind::png ? "PNG" : kind == Kind::ogg ? "Ogg" : kind == Kind::flac ? "FLAC" : kind == Kind::zip ? "ZIP"
                                                                                          : kind == Kind::gzip ? "gzip" : nullptr;
    if (result.format == nullptr)
        return result;
    result.verdict = Verdict::too_large;
    // The shift by 20 turns bytes into MiB: 64 << 20 gives "larger than 64 MiB". The size itself
    // is not checked here; that is up to the caller.
    result.note = "larger than " + std::to_string(max_held_bytes >> 20) + " MiB, not restored";
    return result;
}

}  // namespace kelbrin::formats
