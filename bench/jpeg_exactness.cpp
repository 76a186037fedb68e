// How often the CRs a JPEG picture lost go back at their original bytes.
// Each picture given is damaged as a CR LF to LF transfer leaves it (the CR
// of every CR LF pair removed), then placed; per picture: the lost CRs, how
// many went back at their own byte, whether the picture came back whole,
// and the time it took, also in decodes of the picture by libjpeg.
// Usage: jpeg_exactness PICTURE.jpg...
#include "formats/jpeg/jpeg.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <jpeglib.h>

namespace {

// One whole decode of a good picture by libjpeg: the unit of time.
double decode_ms(const std::vector<unsigned char>& picture)
{
    const auto start = std::chrono::steady_clock::now();
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, picture.data(), static_cast<unsigned long>(picture.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    std::vector<JSAMPLE> row(static_cast<std::size_t>(info.output_width) * static_cast<std::size_t>(info.output_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

std::vector<unsigned char> read_file(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv)
{
    namespace jpeg = kelbrin::formats::jpeg;
    if (!jpeg::built_in()) {
        std::fprintf(stderr, "jpeg_exactness: built without libjpeg\n");
        return 2;
    }
    std::size_t pictures = 0, damaged = 0, whole = 0, spots = 0, right = 0, found = 0, decided = 0;
    double total_ms = 0;
    double total_decodes = 0;
    for (int i = 1; i < argc; ++i) {
        const std::vector<unsigned char> original = read_file(argv[i]);
        ++pictures;
        // The damage, and where each LF that lost its CR now stands.
        std::vector<unsigned char> picture;
        std::vector<std::size_t> truth;
        for (std::size_t at = 0; at < original.size(); ++at) {
            if (original[at] == 0x0D && at + 1 < original.size() && original[at + 1] == 0x0A) {
                truth.push_back(picture.size());
                continue;
            }
            picture.push_back(original[at]);
        }
        if (truth.empty())
            continue;
        ++damaged;
        const auto start = std::chrono::steady_clock::now();
        const jpeg::Placement placement = jpeg::place_lost_crs(picture, truth.size());
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        total_ms += ms;
        const double decodes = ms / decode_ms(original);
        total_decodes += decodes;
        std::size_t hits = 0;
        for (std::size_t spot : truth)
            hits += std::binary_search(placement.restore_before.begin(), placement.restore_before.end(), spot);
        spots += truth.size();
        right += hits;
        found += placement.found;
        decided += placement.decided;
        const bool made_whole = placement.found && placement.restore_before == truth;
        whole += made_whole;
        std::printf("%s: %zu bytes, lost %zu, right %zu, %s%s, %.1f ms (%.1f decodes)\n", argv[i], original.size(),
                    truth.size(), hits, made_whole ? "whole" : placement.found ? "wrong" : "not found",
                    placement.decided ? " (decided)" : "", ms, decodes);
        if (std::getenv("JPEG_EXACTNESS_VERBOSE")) {
            for (std::size_t spot : truth) std::printf(" true %zu", spot);
            std::printf("\n");
            for (std::size_t spot : placement.restore_before) std::printf(" chose %zu", spot);
            std::printf("\n");
        }
    }
    std::printf("pictures %zu, damaged %zu; spots %zu, right %zu (%.1f %%); whole %zu (%.1f %%), found %zu, decided %zu; "
                "%.1f ms (%.1f libjpeg decodes) per damaged picture\n",
                pictures, damaged, spots, right, spots ? 100.0 * right / spots : 0.0, whole,
                damaged ? 100.0 * whole / damaged : 0.0, found, decided, damaged ? total_ms / damaged : 0.0,
                damaged ? total_decodes / damaged : 0.0);
    return 0;
}
