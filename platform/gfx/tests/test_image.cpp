// Image decoders refuse malformed files before reading pixels; the cache and the drives.
#include "support.h"

using namespace gfxtest;

namespace {

// Gives these tests their own suite name while keeping the fixture's displays, its drive and its
// heap check.
class Images : public Displays {};

TEST_F(Images, BinDecoderRefusesMalformedFiles) {
    // 8 x 4 pixels of 3 bytes make 96 bytes, so the good file below is 108 bytes with its header
    // and needs a stride of at least 24.
    std::vector<uint8_t> rgb(8 * 4 * 3, 0x11);
    struct Row {
        const char* name;
        std::vector<uint8_t> file;
        gfx_image_result_t want;
    };
    std::vector<uint8_t> good = make_bin(GFX_COLOR_FORMAT_RGB888, 8, 4, 24, rgb);
    std::vector<uint8_t> bad_magic = good;
    bad_magic[0] = 0x18;
    std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
    // Two palette entries of 4 bytes, then nine rows of 2 bytes, since 9 pixels at one bit each
    // spill into a second byte: 26 bytes in all.
    std::vector<uint8_t> pal(2 * 4 + 2 * 9, 0);
    // Most rows break one thing about a good file. Stride 23 is one byte below a row, while 0xFFFF
    // asks for 4 * 65535 bytes from a 96-byte body. The I1 file without its palette has just the
    // 18 bytes of rows; 100 bytes cannot hold the 256 four-byte entries of an I8 palette; and the
    // RGB565A8 body ends after its 8 colour bytes, before the 4 alpha bytes.
    const std::vector<Row> rows = {
        {"good", good, GFX_IMAGE_OK},
        {"stride 0 computed", make_bin(GFX_COLOR_FORMAT_RGB888, 8, 4, 0, rgb), GFX_IMAGE_OK},
        {"header only", std::vector<uint8_t>(good.begin(), good.begin() + 12), GFX_IMAGE_ERR_TRUNCATED},
        {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 11), GFX_IMAGE_ERR_TRUNCATED},
        {"one byte short", truncated, GFX_IMAGE_ERR_TRUNCATED},
        {"bad magic", bad_magic, GFX_IMAGE_ERR_FORMAT},
        {"stride below a row", make_bin(GFX_COLOR_FORMAT_RGB888, 8, 4, 23, rgb), GFX_IMAGE_ERR_FORMAT},
        {"stride beyond the file", make_bin(GFX_COLOR_FORMAT_RGB888, 8, 4, 0xFFFF, rgb), GFX_IMAGE_ERR_TRUNCATED},
        {"zero width", make_bin(GFX_COLOR_FORMAT_RGB888, 0, 4, 24, rgb), GFX_IMAGE_ERR_FORMAT},
        {"zero height", make_bin(GFX_COLOR_FORMAT_RGB888, 8, 0, 24, rgb), GFX_IMAGE_ERR_FORMAT},
        {"huge", make_bin(GFX_COLOR_FORMAT_RGB888, 0xFFFF, 0xFFFF, 0, rgb), GFX_IMAGE_ERR_TOO_LARGE},
        {"over the cap", make_bin(GFX_COLOR_FORMAT_L8, 321, 160, 0, rgb), GFX_IMAGE_ERR_TOO_LARGE},
        {"compressed", make_bin(GFX_COLOR_FORMAT_RGB888, 8, 4, 24, rgb, GFX_IMAGE_FLAGS_COMPRESSED),
         GFX_IMAGE_ERR_UNSUPPORTED},
        {"unknown format", make_bin(0x55, 8, 4, 24, rgb), GFX_IMAGE_ERR_UNSUPPORTED},
        {"I1 palette and rows", make_bin(GFX_COLOR_FORMAT_I1, 9, 9, 2, pal), GFX_IMAGE_OK},
        {"I1 without its palette", make_bin(GFX_COLOR_FORMAT_I1, 9, 9, 2, std::vector<uint8_t>(18, 0)),
         GFX_IMAGE_ERR_TRUNCATED},
        {"I8 palette missing", make_bin(GFX_COLOR_FORMAT_I8, 2, 2, 2, std::vector<uint8_t>(100, 0)),
         GFX_IMAGE_ERR_TRUNCATED},
        {"RGB565A8 without alpha", make_bin(GFX_COLOR_FORMAT_RGB565A8, 2, 2, 4, std::vector<uint8_t>(8, 0)),
         GFX_IMAGE_ERR_TRUNCATED},
    };
    for(const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // A copy on the heap of exactly the file's size, so that a read past it is caught.
        uint8_t* copy = static_cast<uint8_t*>(malloc(r.file.size() ? r.file.size() : 1));
        if(!r.file.empty()) memcpy(copy, r.file.data(), r.file.size());
        gfx_image_dsc_t dsc{};
        EXPECT_EQ(gfx_image_decode_bin(copy, r.file.size(), &dsc), r.want);
        free(copy);
        // The same through a file and the image widget: refused files are not shown.
        files()["/x.bin"] = r.file;
        gfx_obj_t* img = gfx_image_create(front_screen());
        EXPECT_EQ(gfx_image_set_src(img, "/x.bin"), r.want == GFX_IMAGE_OK);
        // Runs for refused files too, so drawing a widget whose source was rejected is exercised
        // as well.
        refresh(front);
        gfx_obj_delete(img);
        // Every row reuses this path, so an entry left in the cache could answer for the next
        // file.
        gfx_image_cache_drop("/x.bin");
    }
}

TEST_F(Images, PngDecoderRefusesMalformedFiles) {
    std::vector<uint8_t> rgba(4 * 4 * 4, 0x80);
    std::vector<uint8_t> png = make_png_rgba(4, 4, rgba);
    gfx_image_dsc_t dsc{};
    uint8_t* px = nullptr;
    ASSERT_EQ(gfx_image_decode_png(png.data(), png.size(), &dsc, &px), GFX_IMAGE_OK);
    EXPECT_EQ(dsc.header.cf, GFX_COLOR_FORMAT_ARGB8888);
    EXPECT_EQ(dsc.header.w, 4);
    // The decoder allocates the pixels from the firmware heap, so they go back through its free
    // and not the host's.
    __wrap_free(px);
    // The cuts leave the signature alone (8), part of the header chunk (20), the signature and the
    // complete header chunk (33), and half the file. The last one removes the 12-byte end chunk
    // and bites into the chunk before it.
    for(size_t cut : {size_t(8), size_t(20), size_t(33), png.size() / 2, png.size() - 20}) {
        SCOPED_TRACE(cut);
        std::vector<uint8_t> part(png.begin(), png.begin() + static_cast<long>(cut));
        EXPECT_NE(gfx_image_decode_png(part.data(), part.size(), &dsc, &px), GFX_IMAGE_OK);
        // On the first pass px still holds the address freed above, so this proves that a refusal
        // clears the pointer and leaves the caller nothing to free.
        EXPECT_EQ(px, nullptr);
    }
    // A header claiming a huge image is refused before anything is allocated for it.
    std::vector<uint8_t> huge = png;
    // The width is stored high byte first at offset 16, after the 8-byte signature and the chunk's
    // length and type. Cut to 16 bits, 65540 would become 4, the true width, so a check made after
    // narrowing would miss it.
    huge[16] = 0x00;
    huge[17] = 0x01; // width 65540
    huge[18] = 0x00;
    huge[19] = 0x04;
    size_t before = memmgr_get_free_heap();
    EXPECT_NE(gfx_image_decode_png(huge.data(), huge.size(), &dsc, &px), GFX_IMAGE_OK);
    EXPECT_EQ(memmgr_get_free_heap(), before);
    files()["/huge.png"] = huge;
    gfx_obj_t* img = gfx_image_create(front_screen());
    EXPECT_FALSE(gfx_image_set_src(img, "/huge.png"));
    gfx_obj_delete(img);
}

TEST_F(Images, CacheIsKeyedByPathHeaderAndSize) {
    std::vector<uint8_t> red(2 * 2 * 3), blue(2 * 2 * 3);
    // Pixels are stored blue, green, red, so offset 2 is red and offset 0 is blue; the vectors
    // start out zeroed.
    for(size_t i = 0; i < red.size(); i += 3) {
        red[i + 2] = 0xFF;
        blue[i] = 0xFF;
    }
    files()["/p.bin"] = make_bin(GFX_COLOR_FORMAT_RGB888, 2, 2, 6, red);
    gfx_obj_t* img = gfx_image_create(front_screen());
    ASSERT_TRUE(gfx_image_set_src(img, "C:/p.bin"));
    refresh(front);
    EXPECT_EQ(front_px(0, 0), 0xFF0000u);
    uint32_t opens = open_count;
    // Without this the display would have nothing to draw, and the open count would stay the same
    // whether or not the cache worked.
    gfx_display_invalidate(front);
    refresh(front);
    EXPECT_EQ(open_count, opens); // drawn from the cache
    // Same path and header, new content and size: setting the source again shows the new file.
    std::vector<uint8_t> file = make_bin(GFX_COLOR_FORMAT_RGB888, 2, 2, 6, blue);
    // The header is identical and the file grows from 24 to 25 bytes, so the size is the only part
    // of the key that changes. The spare byte lies after the rows and is not drawn.
    file.push_back(0);
    files()["/p.bin"] = file;
    ASSERT_TRUE(gfx_image_set_src(img, "/p.bin"));
    refresh(front);
    EXPECT_EQ(front_px(0, 0), 0x0000FFu);
    // Same size too: only dropping the path reads it again.
    for(size_t i = 12; i < 24; i += 3) {
        // The 12 pixel bytes follow the 12-byte header; each blue pixel turns green in place,
        // leaving the file's size at 25.
        files()["/p.bin"][i] = 0;
        files()["/p.bin"][i + 1] = 0xFF;
    }
    gfx_image_cache_drop("/p.bin");
    ASSERT_TRUE(gfx_image_set_src(img, "/p.bin"));
    refresh(front);
    EXPECT_EQ(front_px(0, 0), 0x00FF00u);
    gfx_obj_delete(img);
}

TEST_F(Images, CacheKeepsOnlyPixelsWithinItsBudget) {
    // A `.bin` file with a long tail after its rows: the entry holds the rows alone.
    std::vector<uint8_t> rgb(72 * 16 * 3, 0x40);
    std::vector<uint8_t> tailed = make_bin(GFX_COLOR_FORMAT_RGB888, 72, 16, 0, rgb);
    // Caching the whole file would cost over 200 KiB, against 72 * 16 * 3 = 3456 bytes for the
    // rows alone.
    tailed.resize(tailed.size() + 200 * 1024, 0xEE);
    files()["/tail.bin"] = tailed;
    gfx_obj_t* img = gfx_image_create(front_screen());
    ASSERT_TRUE(gfx_image_set_src(img, "/tail.bin"));
    size_t before = memmgr_get_free_heap();
    refresh(front);
    EXPECT_EQ(front_px(71, 15), 0x404040u);
    EXPECT_EQ(gfx_image_cache_bytes(), rgb.size());
    EXPECT_LE(before - memmgr_get_free_heap(), rgb.size() + 512); // path and descriptor beside the rows
    gfx_obj_delete(img);
    // Empties the cache so that the next heap figure starts without the first image's entry.
    gfx_image_cache_drop(nullptr);

    // Back-display-sized images in turn: the cache stays within its budget, newest kept.
    img = gfx_image_create(back_screen());
    before = memmgr_get_free_heap();
    for(int i = 0; i < 8; i++) {
        std::string path = "/big" + std::to_string(i) + ".bin";
        // Greys run from 0x0F to 0x7F, a different one for each file, so a stale image shows up as
        // a wrong pixel. Equal colour channels keep the same level on the grey display.
        const uint8_t grey = uint8_t(0x10 * i + 0x0F);
        std::vector<uint8_t> argb;
        // Each image takes 160 * 80 * 4 = 51200 bytes. All eight come to 409600, more than the
        // 240000-byte image below that already exceeds the budget, so older entries have to be
        // evicted.
        for(int k = 0; k < 160 * 80; k++) argb.insert(argb.end(), {grey, grey, grey, 0xFF});
        files()[path] = make_bin(GFX_COLOR_FORMAT_ARGB8888, 160, 80, 0, argb);
        ASSERT_TRUE(gfx_image_set_src(img, path.c_str()));
        refresh(back);
        EXPECT_EQ(back_px(0, 0), grey) << path;
        EXPECT_LE(gfx_image_cache_bytes(), GFX_IMAGE_CACHE_BYTES) << path;
        // The cache's own count could miss memory, so the heap is checked too, with 2048 bytes
        // allowed for bookkeeping.
        EXPECT_LE(before - memmgr_get_free_heap(), GFX_IMAGE_CACHE_BYTES + 2048) << path;
    }
    uint32_t opens = open_count;
    gfx_display_invalidate(back);
    refresh(back);
    EXPECT_EQ(open_count, opens); // the last one is still cached

    // One image above the budget by itself (a padded stride) is kept alone.
    files()["/wide.bin"] = make_bin(GFX_COLOR_FORMAT_L8, 1, 4, 60000, std::vector<uint8_t>(4 * 60000, 0x80));
    ASSERT_TRUE(gfx_image_set_src(img, "/wide.bin"));
    refresh(back);
    // Row 3 starts at byte 180000, so this pixel is right only if the padded stride is followed.
    EXPECT_EQ(back_px(0, 3), 0x80);
    // The earlier images were evicted to make room, yet the oversized one was not refused.
    EXPECT_EQ(gfx_image_cache_count(), 1u);
    EXPECT_EQ(gfx_image_cache_bytes(), 4u * 60000u);
    gfx_obj_delete(img);
}

TEST_F(Images, DrivesByLetterAndDefault) {
    files()["/ext/a.txt"] = {'h', 'i'};
    gfx_fs_file_t f;
    ASSERT_EQ(gfx_fs_open(&f, "/ext/a.txt", GFX_FS_MODE_RD), GFX_FS_RES_OK);
    char buf[4] = {};
    uint32_t n = 0;
    EXPECT_EQ(gfx_fs_read(&f, buf, sizeof(buf), &n), GFX_FS_RES_OK);
    // Four bytes were asked for and the file has two: a short read is a success, and only the
    // count tells.
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(gfx_fs_close(&f), GFX_FS_RES_OK);
    ASSERT_EQ(gfx_fs_open(&f, "C:/ext/a.txt", GFX_FS_MODE_RD), GFX_FS_RES_OK);
    gfx_fs_close(&f);
    // No drive is registered under D, which is a different error from a known drive that cannot
    // open the path, as on the next line.
    EXPECT_EQ(gfx_fs_open(&f, "D:/ext/a.txt", GFX_FS_MODE_RD), GFX_FS_RES_NOT_EX);
    EXPECT_EQ(gfx_fs_open(&f, "/ext/missing", GFX_FS_MODE_RD), GFX_FS_RES_HW_ERR);
}

} // namespace
