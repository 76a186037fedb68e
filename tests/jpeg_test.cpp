// The CRs a JPEG picture lost, put back: pictures made here with libjpeg
// from a synthetic photograph (smooth light, soft shapes, fine grain) or
// from real ones (mate-backgrounds, where installed), baseline, progressive
// and with restart markers, damaged as a CR LF to LF transfer leaves them
// (the CR of every CR LF pair gone).
#include "formats/jpeg/jpeg.h"
#include "guided/guided_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

namespace jpeg = kelbrin::formats::jpeg;
using Bytes = std::vector<unsigned char>;

enum class Coding { baseline, progressive, restarts };

struct PictureSpec {
    Coding coding;
    int width;
    int height;
    int quality;
    unsigned seed;
};

// An RGB picture with what photographs have: light that varies slowly,
// shapes with soft edges, and grain.
std::vector<JSAMPLE> synthetic_photo(int width, int height, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    struct Blob {
        double x, y, radius, r, g, b;
    };
    std::vector<Blob> blobs;
    for (int i = 0; i < 12; ++i)
        blobs.push_back({unit(random) * width, unit(random) * height, (0.05 + 0.2 * unit(random)) * width,
                         unit(random) * 255, unit(random) * 255, unit(random) * 255});
    std::normal_distribution<double> grain(0, 6);
    std::vector<JSAMPLE> pixels;
    pixels.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            double rgb[3] = {90 + 60.0 * y / height, 110 + 40 * std::sin(x * 0.01), 140 - 50.0 * x / width};
            for (const Blob& blob : blobs) {
                const double d = std::hypot(x - blob.x, y - blob.y) / blob.radius;
                const double weight = 1 / (1 + std::exp((d - 1) * 8));  // a soft edge
                rgb[0] += weight * (blob.r - rgb[0]);
                rgb[1] += weight * (blob.g - rgb[1]);
                rgb[2] += weight * (blob.b - rgb[2]);
            }
            const double texture = 10 * std::sin(x * 0.3 + y * 0.17) * std::sin(y * 0.23);
            for (double c : rgb)
                pixels.push_back(static_cast<JSAMPLE>(std::clamp(c + texture + grain(random), 0.0, 255.0)));
        }
    return pixels;
}

Bytes compress_pixels(const std::vector<JSAMPLE>& pixels, const PictureSpec& spec);

Bytes compress(const PictureSpec& spec)
{
    return compress_pixels(synthetic_photo(spec.width, spec.height, spec.seed), spec);
}

// RGB pixels compressed as `spec` says (its seed unused).
Bytes compress_pixels(const std::vector<JSAMPLE>& pixels, const PictureSpec& spec)
{
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = static_cast<JDIMENSION>(spec.width);
    info.image_height = static_cast<JDIMENSION>(spec.height);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, spec.quality, TRUE);
    info.optimize_coding = TRUE;
    if (spec.coding == Coding::progressive)
        jpeg_simple_progression(&info);
    if (spec.coding == Coding::restarts)
        info.restart_in_rows = 1;
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPLE*>(&pixels[static_cast<std::size_t>(info.next_scanline) * static_cast<std::size_t>(spec.width) * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    Bytes picture(out, out + size);
    jpeg_destroy_compress(&info);
    std::free(out);
    return picture;
}

struct Damaged {
    Bytes picture;
    std::vector<std::size_t> lost_before;  // where the LFs that lost their CR now stand
};

// The CR of every CR LF pair removed.
Damaged lose_crs(const Bytes& original)
{
    Damaged damaged;
    for (std::size_t at = 0; at < original.size(); ++at) {
        if (original[at] == 0x0D && at + 1 < original.size() && original[at + 1] == 0x0A) {
            damaged.lost_before.push_back(damaged.picture.size());
            continue;
        }
        damaged.picture.push_back(original[at]);
    }
    return damaged;
}

// A comment segment put in after SOI.
Bytes with_comment(const Bytes& picture, const std::string& text)
{
    const std::size_t length = text.size() + 2;
    Bytes out = {0xFF, 0xD8, 0xFF, 0xFE};
    out.push_back(static_cast<unsigned char>(length >> 8));
    out.push_back(static_cast<unsigned char>(length & 0xFF));
    for (char c : text)
        out.push_back(static_cast<unsigned char>(c));
    for (std::size_t at = 2; at < picture.size(); ++at)
        out.push_back(picture[at]);
    return out;
}

bool has_crlf_pairs(const Bytes& bytes) { return !lose_crs(bytes).lost_before.empty(); }

// A photograph of Debian's mate-backgrounds decoded by libjpeg at 1/denom
// of its size; empty where the package is missing.
struct Photo {
    int width = 0;
    int height = 0;
    std::vector<JSAMPLE> pixels;  // RGB
};

Photo decode_photo(const std::string& path, unsigned denom)
{
    Photo photo;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return photo;
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, file);
    jpeg_read_header(&info, TRUE);
    info.scale_num = 1;
    info.scale_denom = denom;
    info.out_color_space = JCS_RGB;
    jpeg_start_decompress(&info);
    photo.width = static_cast<int>(info.output_width);
    photo.height = static_cast<int>(info.output_height);
    const std::size_t row_size = static_cast<std::size_t>(photo.width) * 3;
    photo.pixels.resize(row_size * static_cast<std::size_t>(photo.height));
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = &photo.pixels[static_cast<std::size_t>(info.output_scanline) * row_size];
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    std::fclose(file);
    return photo;
}

TEST(JpegPlacement, IsBuiltIn) { EXPECT_TRUE(jpeg::built_in()); }

TEST(JpegPlacement, WholePictureNeedsNothing)
{
    const Bytes picture = compress({Coding::baseline, 64, 48, 85, 1});
    const jpeg::Placement placement = jpeg::place_lost_crs(picture, 0);
    EXPECT_TRUE(placement.found);
    EXPECT_TRUE(placement.decided);
    EXPECT_TRUE(placement.restore_before.empty());
}

TEST(JpegPlacement, TellsNothingOfWhatIsNoPicture)
{
    const Bytes text = {'a', '\n', 'b', '\n'};
    EXPECT_FALSE(jpeg::place_lost_crs(text, 1).found);
    const Bytes cut = {0xFF, 0xD8, 0xFF};
    EXPECT_FALSE(jpeg::place_lost_crs(cut, 0).found);
    // More CRs lost than the picture has LFs.
    const Bytes picture = compress({Coding::baseline, 64, 48, 85, 1});
    EXPECT_FALSE(jpeg::place_lost_crs(picture, picture.size()).found);
}

// A segment that lost CRs ends short of its length: the next marker shows
// by how many bytes; with as many LFs in it, where they go is proven.
TEST(JpegPlacement, SegmentLengthPlacesCrsInsideIt)
{
    const Bytes original = with_comment(compress({Coding::baseline, 64, 48, 85, 1}), "made\r\nby a\r\ntest");
    const Damaged damaged = lose_crs(original);
    ASSERT_EQ(damaged.lost_before.size(), 2u);  // none in the image data of this one
    const jpeg::Placement placement = jpeg::place_lost_crs(damaged.picture, 2);
    ASSERT_TRUE(placement.found);
    EXPECT_TRUE(placement.decided);
    EXPECT_EQ(placement.restore_before, damaged.lost_before);
}

// More LFs in the segment than CRs lost: placed, but as a guess.
TEST(JpegPlacement, SegmentWithMoreLfsThanLossesIsAGuess)
{
    const Bytes original = with_comment(compress({Coding::baseline, 64, 48, 85, 1}), "one\r\ntwo\nthree");
    const Damaged damaged = lose_crs(original);
    const jpeg::Placement placement = jpeg::place_lost_crs(damaged.picture, 1);
    ASSERT_TRUE(placement.found);
    EXPECT_FALSE(placement.decided);
    EXPECT_EQ(placement.restore_before, damaged.lost_before);
}

// A CR lost after the end of the picture cannot be placed by it.
TEST(JpegPlacement, CrLostAfterThePictureIsNotPlaced)
{
    Bytes picture = compress({Coding::baseline, 64, 48, 85, 1});
    ASSERT_FALSE(has_crlf_pairs(picture));
    picture.push_back('\n');
    EXPECT_FALSE(jpeg::place_lost_crs(picture, 1).found);
}

// A picture that lost CRs in its image data: each goes back at its own
// byte, and the picture so restored is the original.
struct ImageDataCase {
    const char* name;
    PictureSpec spec;
};

class JpegImageData : public testing::TestWithParam<ImageDataCase> {};

TEST_P(JpegImageData, EveryLostCrGoesBackAtItsByte)
{
    const Bytes original = compress(GetParam().spec);
    const Damaged damaged = lose_crs(original);
    ASSERT_FALSE(damaged.lost_before.empty()) << "the picture has no CR LF pair to lose";
    const jpeg::Placement placement = jpeg::place_lost_crs(damaged.picture, damaged.lost_before.size());
    ASSERT_TRUE(placement.found);
    EXPECT_EQ(placement.restore_before, damaged.lost_before);
    EXPECT_FALSE(placement.decided);  // smoothness ranks, it does not prove
}

// Pictures of cover size that have CR LF pairs in their image data (one or
// two each), of those the placement puts right; how often it does on real
// photographs, bench/jpeg_exactness measures.
INSTANTIATE_TEST_SUITE_P(
    Pictures, JpegImageData,
    testing::Values(ImageDataCase{"baseline_two_lost", {Coding::baseline, 480, 360, 80, 1}},
                    ImageDataCase{"baseline_480", {Coding::baseline, 480, 360, 80, 3}},
                    ImageDataCase{"baseline_480_fine", {Coding::baseline, 480, 360, 92, 2}},
                    ImageDataCase{"baseline_640", {Coding::baseline, 640, 480, 80, 2}},
                    ImageDataCase{"baseline_640_other", {Coding::baseline, 640, 480, 80, 5}},
                    ImageDataCase{"baseline_640_fine", {Coding::baseline, 640, 480, 92, 3}},
                    ImageDataCase{"restart_markers", {Coding::restarts, 640, 480, 80, 2}},
                    ImageDataCase{"restart_markers_fine", {Coding::restarts, 640, 480, 92, 6}},
                    ImageDataCase{"progressive_320_fine", {Coding::progressive, 320, 240, 92, 5}},
                    ImageDataCase{"progressive_320_other", {Coding::progressive, 320, 240, 92, 11}},
                    ImageDataCase{"progressive_480", {Coding::progressive, 480, 360, 80, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes of a file of the test fixtures.
Bytes fixture(const std::string& name)
{
    std::FILE* file = std::fopen((std::string(KELBRIN_FIXTURE_DIR) + "/" + name).c_str(), "rb");
    Bytes bytes;
    if (!file)
        return bytes;
    for (int c; (c = std::fgetc(file)) != EOF;)
        bytes.push_back(static_cast<unsigned char>(c));
    std::fclose(file);
    return bytes;
}

void append_be32(Bytes& out, std::size_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(value >> shift));
}

// Covers in one tag share what their placements may decode: a few MiB and
// as much again as the stream holds. Told the stream is large, every
// cover's CRs go back at their bytes; told it is small, the covers past
// what it pays for are not decoded, and their CRs are guessed.
TEST(JpegCoversOfAStream, ShareTheWorkTheStreamAllows)
{
    Bytes picture;
    for (std::uint32_t seed = 1; seed < 40 && picture.empty(); ++seed) {
        const Bytes candidate = compress({Coding::baseline, 640, 480, 92, seed});
        const Damaged damaged = lose_crs(candidate);
        if (!damaged.lost_before.empty() &&
            jpeg::place_lost_crs(damaged.picture, damaged.lost_before.size()).restore_before == damaged.lost_before)
            picture = candidate;
    }
    ASSERT_FALSE(picture.empty()) << "no picture whose loss is placed right";
    Bytes audio = fixture("cbr-44k-stereo-id3v2.mp3");
    ASSERT_GT(audio.size(), 10u);
    if (audio[0] == 'I' && audio[1] == 'D' && audio[2] == '3')  // its own tag left out
        audio.erase(audio.begin(), audio.begin() + 10 + (audio[6] << 21 | audio[7] << 14 | audio[8] << 7 | audio[9]));
    // An ID3v2.3 tag of four covers, each told apart by its description.
    constexpr int covers = 4;
    Bytes frames;
    for (int cover = 0; cover < covers; ++cover) {
        Bytes body = {0};
        for (const char c : std::string("image/jpeg"))
            body.push_back(static_cast<unsigned char>(c));
        body.insert(body.end(), {0, 3, static_cast<unsigned char>('a' + cover), 0});
        body.insert(body.end(), picture.begin(), picture.end());
        for (const char c : std::string("APIC"))
            frames.push_back(static_cast<unsigned char>(c));
        append_be32(frames, body.size());
        frames.insert(frames.end(), {0, 0});
        frames.insert(frames.end(), body.begin(), body.end());
    }
    Bytes original = {'I', 'D', '3', 3, 0, 0};
    for (int shift = 21; shift >= 0; shift -= 7)
        original.push_back(static_cast<unsigned char>(frames.size() >> shift & 0x7F));
    original.insert(original.end(), frames.begin(), frames.end());
    const std::size_t tag_end = original.size();
    original.insert(original.end(), audio.begin(), audio.end());
    const Damaged damaged = lose_crs(original);
    // The covers' lost CRs, as the plain repair leaves them, and how many a plan puts back there.
    std::vector<std::size_t> in_covers;
    for (const std::size_t at : damaged.lost_before)
        if (at < tag_end - in_covers.size())
            in_covers.push_back(at);
    ASSERT_EQ(in_covers.size() % covers, 0u);
    const auto right = [&](const kelbrin::guided::GuidedPlan& plan) {
        return static_cast<std::size_t>(std::count_if(in_covers.begin(), in_covers.end(), [&](std::size_t at) {
            return std::binary_search(plan.restore_before.begin(), plan.restore_before.end(), at);
        }));
    };
    const auto large = kelbrin::guided::plan_guided_repair(damaged.picture, std::int64_t{1} << 40);
    const auto small = kelbrin::guided::plan_guided_repair(damaged.picture, 0);
    EXPECT_EQ(right(large), in_covers.size());
    // Two MiB pay for no more than two covers of this size at 24 passes each.
    EXPECT_LE(right(small), in_covers.size() / covers * 2);
    EXPECT_GT(right(small), 0u);
}

// A progressive picture: a CR lost in a segment is placed by its length.
TEST(JpegPlacement, ProgressivePictureSegmentLossIsPlaced)
{
    const Bytes original = with_comment(compress({Coding::progressive, 320, 240, 80, 3}), "cover\r\n");
    const Damaged damaged = lose_crs(original);
    ASSERT_EQ(damaged.lost_before.size(), 1u);
    const jpeg::Placement placement = jpeg::place_lost_crs(damaged.picture, 1);
    ASSERT_TRUE(placement.found);
    EXPECT_EQ(placement.restore_before, damaged.lost_before);
}

// A comment put in just before EOI.
Bytes with_closing_comment(const Bytes& picture, const std::string& text)
{
    Bytes out(picture.begin(), picture.end() - 2);
    const std::size_t length = text.size() + 2;
    out.insert(out.end(), {0xFF, 0xFE, static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length & 0xFF)});
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

// A CR lost after the scans: every scan of a whole picture (DC and AC,
// first and refinement, at every size and quality here) must decode to
// its exact end, or the search would put a CR in it.
TEST(JpegPlacement, WholeProgressiveScansDecodeToTheirEnd)
{
    for (const PictureSpec& spec : {PictureSpec{Coding::progressive, 320, 240, 80, 3},
                                    PictureSpec{Coding::progressive, 333, 251, 95, 4},
                                    PictureSpec{Coding::progressive, 480, 360, 60, 7}}) {
        const Bytes picture = compress(spec);
        if (has_crlf_pairs(picture))
            continue;
        const Bytes original = with_closing_comment(picture, "end\r\n");
        const Damaged damaged = lose_crs(original);
        ASSERT_EQ(damaged.lost_before.size(), 1u);
        const jpeg::Placement placement = jpeg::place_lost_crs(damaged.picture, 1);
        ASSERT_TRUE(placement.found) << spec.width << "x" << spec.height;
        EXPECT_EQ(placement.restore_before, damaged.lost_before);
    }
}

// A loss in a refinement scan whose decode still reaches its exact end is
// not told from the picture: nothing is placed, nothing guessed.
TEST(JpegPlacement, ProgressiveLossThatDecodesToTheEndIsNotGuessed)
{
    const Damaged damaged = lose_crs(compress({Coding::progressive, 320, 240, 92, 1}));
    ASSERT_EQ(damaged.lost_before.size(), 1u);
    EXPECT_FALSE(jpeg::place_lost_crs(damaged.picture, 1).found);
}

// Followed only part of the way, a picture gives the CRs placed on the way
// (here the comment's, by its length) and is not found.
TEST(JpegPlacement, PictureFollowedPartWayGivesTheCrsPlacedOnTheWay)
{
    const Bytes original = with_comment(compress({Coding::progressive, 320, 240, 92, 1}), "cover\r\n");
    const Damaged damaged = lose_crs(original);
    ASSERT_EQ(damaged.lost_before.size(), 2u);
    const jpeg::Placement placement = jpeg::place_lost_crs(damaged.picture, 2);
    EXPECT_FALSE(placement.found);
    EXPECT_FALSE(placement.decided);
    EXPECT_EQ(placement.restore_before, std::vector<std::size_t>{damaged.lost_before[0]});
}

// The DC refinement scan: a bit a block, any bits allowed, so its length
// tells that it lost a byte and the DC steps between blocks where. Here a
// CR LF pair is written into its data (still a valid picture).
TEST(JpegPlacement, DcRefinementLossIsPlacedBySmoothness)
{
    Bytes original = compress({Coding::progressive, 320, 240, 80, 3});
    ASSERT_FALSE(has_crlf_pairs(original));
    // The data of the scan whose header says Ss 0, Ah 1.
    std::size_t data = 0;
    std::size_t data_end = 0;
    for (std::size_t at = 2; at + 4 < original.size() && data_end == 0;) {
        const unsigned char marker = original[at + 1];
        const std::size_t length = static_cast<std::size_t>(original[at + 2] << 8 | original[at + 3]);
        const unsigned char* body = &original[at + 4];
        at += 2 + length;
        if (marker != 0xDA)
            continue;
        const std::size_t start = at;
        while (at + 1 < original.size() && !(original[at] == 0xFF && original[at + 1] != 0x00))
            ++at;
        const std::size_t count = body[0];
        if (body[1 + 2 * count] == 0 && (body[3 + 2 * count] >> 4) == 1) {
            data = start;
            data_end = at;
        }
    }
    ASSERT_NE(data, 0u);
    const std::size_t middle = (data + data_end) / 2;
    ASSERT_NE(original[middle - 1], 0xFF);
    original[middle] = 0x0D;
    original[middle + 1] = 0x0A;
    Damaged damaged = lose_crs(original);
    ASSERT_FALSE(damaged.lost_before.empty());
    const jpeg::Placement placement = jpeg::place_lost_crs(damaged.picture, damaged.lost_before.size());
    ASSERT_TRUE(placement.found);
    EXPECT_FALSE(placement.decided);
    EXPECT_EQ(placement.restore_before, damaged.lost_before);
}

}  // namespace
namespace {

// Progressive covers made from real photographs (Debian's mate-backgrounds,
// decoded at a quarter or an eighth of their size, compressed progressive
// as jpegtran's script does) that lost CRs in their image data: each goes
// back at its own byte.
struct PhotoCase {
    const char* name;
    const char* photo;
    unsigned denom;
    int quality;
};

class JpegProgressivePhoto : public testing::TestWithParam<PhotoCase> {};

TEST_P(JpegProgressivePhoto, EveryLostCrGoesBackAtItsByte)
{
    const PhotoCase& c = GetParam();
    const Photo photo = decode_photo(std::string("/usr/share/backgrounds/mate/") + c.photo, c.denom);
    if (photo.width == 0)
        GTEST_SKIP() << c.photo << " not found (Debian: apt-get install mate-backgrounds)";
    const Bytes original = compress_pixels(photo.pixels, {Coding::progressive, photo.width, photo.height, c.quality, 0});
    const Damaged damaged = lose_crs(original);
    ASSERT_FALSE(damaged.lost_before.empty()) << "the picture has no CR LF pair to lose";
    const jpeg::Placement placement = jpeg::place_lost_crs(damaged.picture, damaged.lost_before.size());
    ASSERT_TRUE(placement.found);
    EXPECT_EQ(placement.restore_before, damaged.lost_before);
    EXPECT_FALSE(placement.decided);
}

INSTANTIATE_TEST_SUITE_P(
    Photos, JpegProgressivePhoto,
    testing::Values(PhotoCase{"elephants_quarter", "abstract/Elephants.jpg", 4, 80},
                    PhotoCase{"aqua_quarter", "nature/Aqua.jpg", 4, 80},
                    PhotoCase{"aqua_eighth_fine", "nature/Aqua.jpg", 8, 90},
                    PhotoCase{"dune_quarter_fine_two_lost", "nature/Dune.jpg", 4, 90}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
