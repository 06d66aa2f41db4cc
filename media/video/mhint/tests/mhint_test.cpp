/*
 * Exercises the motion-hint module end to end: how a hint is allocated and laid out, its exact
 * big-endian byte form, reading back truncated or foreign forms, files holding consecutive
 * records, reference counting, accessors, printed comparisons, and aborts on misuse. filled,
 * expected_form and expect_same are helpers shared by the tests. filled gives every macroblock a
 * distinct, index-derived pattern, so a record that is lost, swapped or byte-reversed changes the
 * bytes. expected_form builds the byte form independently of mhint_serialize, and the serialized
 * output is checked against it. The death tests run in re-executed child processes, so their
 * aborts do not end the run.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "media/video/mhint/mhint.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a zero-allocated hint and fills each record from its index i. Flags always carry 0x10
// plus i&7, so the 0x08 own-box bit is never set. Mode i%11 cycles through 0..10. extra0 and
// extra1 hold the low and high byte of i. The vector is (-i, 3i), so both signs and both byte
// orders are exercised.
mhint_t* filled(int w, int h, uint64_t ref_time, uint64_t own_time)
{
    mhint_t* mh = mhint_create(w, h, true);
    mh->reference_sample_time = ref_time;
    mh->surface_sample_time = own_time;
    for (int i = 0; i < mh->num_mbs; i++)
        mh->macroblocks[i] = mhint_mb_t{uint8_t(0x10 | (i & 7)), uint8_t(i % 11), uint8_t(i), uint8_t(i >> 8),
                                        int16_t(-i), int16_t(i * 3)};
    return mh;
}

// The form as the far end writes it, field by field.
Bytes expected_form(const mhint_t* mh)
{
    // The 64-byte header starts zeroed. Only bytes 0..21 are written, so bytes 22..63 must come
    // out of the serializer as zero.
    Bytes b(64, 0);
    // Writes the low n bytes of v, most significant first. For example, put(6, 0x0102030405060708,
    // 8) stores 01..08 in bytes 6..13.
    auto put = [&](size_t at, uint64_t v, int n) {
        for (int i = 0; i < n; i++)
            b[at + size_t(i)] = uint8_t(v >> (8 * (n - 1 - i)));
    };
    put(0, 1, 2);
    put(2, uint16_t(mh->width), 2);
    put(4, uint16_t(mh->height), 2);
    put(6, mh->reference_sample_time, 8);
    put(14, mh->surface_sample_time, 8);
    for (int i = 0; i < mh->num_mbs; i++) {
        const mhint_mb_t& m = mh->macroblocks[i];
        // The vector is cast to uint16_t before the shift, so a negative value yields its
        // two's-complement high byte. For example, mv_x = -1 gives FF FF.
        b.insert(b.end(), {m.flags, m.mode, m.extra0, m.extra1, uint8_t(uint16_t(m.mv_x) >> 8), uint8_t(m.mv_x),
                           uint8_t(uint16_t(m.mv_y) >> 8), uint8_t(m.mv_y)});
    }
    return b;
}

// Compares only what the form carries. intra_frame and is_reference are not in it, so a read-back
// hint must have both false, even though the source set them.
void expect_same(const mhint_t* a, const mhint_t* b)
{
    EXPECT_EQ(a->width, b->width);
    EXPECT_EQ(a->height, b->height);
    EXPECT_EQ(a->reference_sample_time, b->reference_sample_time);
    EXPECT_EQ(a->surface_sample_time, b->surface_sample_time);
    ASSERT_EQ(a->num_mbs, b->num_mbs);
    EXPECT_EQ(memcmp(a->macroblocks, b->macroblocks, size_t(a->num_mbs) * 8), 0);
    EXPECT_FALSE(b->intra_frame);
    EXPECT_FALSE(b->is_reference);
}

// The serialized size is 64 plus 8 per macroblock, with partial macroblocks rounded up. For
// example, 1920x1080 gives 120x68 = 8160 macroblocks and 64 + 65280 = 65344 bytes, and 17x33 gives
// 2x3 = 6 macroblocks and 112 bytes.
TEST(Mhint, SizesAndLayout)
{
    struct Case { int w, h, mbs; uint32_t bytes; };
    for (const Case& c : {Case{1280, 720, 3600, 28864}, Case{1, 1, 1, 72}, Case{1920, 1080, 8160, 65344},
                          Case{17, 33, 6, 112}}) {
        EXPECT_EQ(mhint_serialized_size(c.w, c.h), c.bytes);
        mhint_t* mh = mhint_create(c.w, c.h, true);
        EXPECT_EQ(mh->num_mbs, c.mbs);
        EXPECT_EQ(mh->stride, (c.w + 15) / 16);
        EXPECT_EQ(mh->reference_count, 1);
        // The marker holds its own address, truncated to 32 bits, XORed with a constant. The
        // marker must therefore be read in place, not through a copy.
        EXPECT_EQ(*mh->marker, uint32_t(reinterpret_cast<uintptr_t>(mh->marker)) ^ 0xdeadbeefu);
        // The marker word sits right after the last 8-byte record, in the same block as the
        // macroblock array.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(mh->marker), reinterpret_cast<uint8_t*>(mh->macroblocks) + 8 * c.mbs);
        mhint_destroy(mh);
    }
}

TEST(Mhint, SerialisedBytesAndRoundTrip)
{
    mhint_t* mh = filled(1280, 720, 0x0102030405060708ull, 0x1112131415161718ull);
    mh->intra_frame = true;
    mh->is_reference = true;
    Bytes buf(28864);
    // A buffer one byte short of the full size makes serialize return 0.
    EXPECT_EQ(mhint_serialize(mh, buf.data(), uint32_t(buf.size() - 1)), 0u);
    ASSERT_EQ(mhint_serialize(mh, buf.data(), uint32_t(buf.size())), 28864u);
    EXPECT_EQ(buf, expected_form(mh));
    mhint_t* back = nullptr;
    // The sample times use a distinct value in each byte, so a byte-order slip in the 8-byte
    // fields fails the comparison.
    EXPECT_EQ(mhint_deserialize(&back, buf.data(), uint32_t(buf.size())), 28864u);
    ASSERT_NE(back, nullptr);
    expect_same(mh, back);
    mhint_destroy(back);
    mhint_destroy(mh);
}

TEST(Mhint, ShortAndForeignForms)
{
    // 64x32 is 4x2 = 8 macroblocks, so the form is 64 + 8*8 = 128 bytes.
    mhint_t* mh = filled(64, 32, 5, 6);   // 8 macroblocks, 128 bytes
    Bytes buf(mhint_serialized_size(64, 32));
    mhint_serialize(mh, buf.data(), uint32_t(buf.size()));
    // out starts as a non-null pointer, so the checks below show that a refused form writes null
    // into it.
    mhint_t* out = reinterpret_cast<mhint_t*>(1);
    Bytes other = buf;
    // Byte 1 is the low byte of the version field, so this form claims version 2.
    other[1] = 2;
    EXPECT_EQ(mhint_deserialize(&out, other.data(), uint32_t(other.size())), 0u);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(mhint_deserialize(&out, buf.data(), 1), 0u);
    EXPECT_EQ(out, nullptr);

    // Cut in the middle of macroblock 3 (its flags, mode and 2 more bytes are there).
    const uint32_t cut = 64 + 8 * 3 + 4;
    // cut is 64 + 24 + 4 = 92. A truncated form is accepted and its length returned. Records 0..2
    // are whole. Record 3 has only its four byte fields, so its mv_x reads 0. Records 4..7 stay
    // zero.
    EXPECT_EQ(mhint_deserialize(&out, buf.data(), cut), cut);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(memcmp(out->macroblocks, mh->macroblocks, 3 * 8), 0);
    EXPECT_EQ(out->macroblocks[3].flags, mh->macroblocks[3].flags);
    EXPECT_EQ(out->macroblocks[3].extra1, mh->macroblocks[3].extra1);
    EXPECT_EQ(out->macroblocks[3].mv_x, 0);
    for (int i = 4; i < 8; i++)
        EXPECT_EQ(out->macroblocks[i].flags, 0);
    mhint_destroy(out);

    // A header cut inside the second sample time reads that time as 0.
    EXPECT_EQ(mhint_deserialize(&out, buf.data(), 20), 20u);
    EXPECT_EQ(out->reference_sample_time, 5u);
    EXPECT_EQ(out->surface_sample_time, 0u);
    EXPECT_EQ(out->width, 64);
    mhint_destroy(out);

    // A picture size the allocator cannot hold is refused, not fatal.
    Bytes huge(64, 0);
    // Version 1 with every width and height byte set to 0xFF. Per the header, such a form yields 0
    // and null rather than aborting.
    huge[1] = 1;
    huge[2] = huge[3] = huge[4] = huge[5] = 0xFF;
    EXPECT_EQ(mhint_deserialize(&out, huge.data(), uint32_t(huge.size())), 0u);
    EXPECT_EQ(out, nullptr);
    mhint_destroy(mh);
}

TEST(Mhint, FilesOfConsecutiveForms)
{
    char path[] = "/tmp/mhint_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w+b");
    std::vector<mhint_t*> written;
    for (int i = 0; i < 5; i++) {
        // 176x144 is 11x9 = 99 macroblocks, so each record is 64 + 792 = 856 bytes and five
        // records are 4280 bytes.
        written.push_back(filled(176, 144, uint64_t(i) * 3000, uint64_t(i + 1) * 3000));
        // Each record differs at a different macroblock, so records read back out of order would
        // fail expect_same.
        written.back()->macroblocks[i].mode = 77;
        mhint_fwrite(f, written.back());
    }
    fflush(f);
    EXPECT_EQ(ftell(f), long(5 * mhint_serialized_size(176, 144)));
    rewind(f);
    for (mhint_t* w : written) {
        mhint_t* r = mhint_fread(f, 176, 144);
        ASSERT_NE(r, nullptr);
        expect_same(w, r);
        mhint_destroy(r);
    }
    // Reading past the last record prints a line to stdout and returns null.
    testing::internal::CaptureStdout();
    EXPECT_EQ(mhint_fread(f, 176, 144), nullptr);   // end of file
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "mhint_fread: read failed\n");
    // Records of another picture size are refused rather than misread.
    rewind(f);
    // Width 160 differs from the 176 stored in the file, so the read is refused instead of being
    // misread.
    EXPECT_EQ(mhint_fread(f, 160, 144), nullptr);
    fclose(f);
    unlink(path);
    for (mhint_t* w : written)
        mhint_destroy(w);
}

TEST(Mhint, ReferencesCompareAndAccessors)
{
    mhint_t* a = filled(48, 32, 1, 2);
    // mhint_reference returns the same pointer and raises the count, and a null argument passes
    // through as null.
    EXPECT_EQ(mhint_reference(a), a);
    EXPECT_EQ(mhint_reference(nullptr), nullptr);
    EXPECT_EQ(a->reference_count, 2);
    mhint_t* b = a;
    // Drops one reference and nulls the caller's pointer. a survives with a count of 1.
    mhint_safe_destroy(&b);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(a->reference_count, 1);
    mhint_safe_destroy(nullptr);
    mhint_check(a);
    mhint_check(nullptr);
    mhint_set_reference_sample_time(a, 44);
    EXPECT_EQ(mhint_get_reference_sample_time(a), 44u);
    EXPECT_EQ(mhint_get_reference_sample_time(nullptr), 0u);
    // 48 wide gives stride 3, so column 2 of row 1 is record 1*3 + 2 = 5.
    EXPECT_EQ(mhint_get_mb(a, 2, 1), &a->macroblocks[5]);

    testing::internal::CaptureStdout();
    mhint_compare(a, a);
    std::string text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("mhint_compare: "), std::string::npos);
    EXPECT_NE(text.find("\nmhint compare: ok\n"), std::string::npos);
    EXPECT_EQ(text.find("error"), std::string::npos);

    // c differs from a in the surface time (3 against 2), in is_reference, and in the mode of
    // record 4. Record 4 is column 1 of row 1, so it prints as (1,1).
    mhint_t* c = filled(48, 32, 1, 3);
    c->macroblocks[4].mode ^= 1;
    c->is_reference = true;
    testing::internal::CaptureStdout();
    mhint_compare(a, c);
    text = testing::internal::GetCapturedStdout();
    EXPECT_NE(text.find("mhint compare: surface_sample_time error\n"), std::string::npos);
    EXPECT_NE(text.find("mhint compare: reference_surface_sample_time error\n"), std::string::npos);
    EXPECT_NE(text.find("mhint compare: is_reference error\n"), std::string::npos);
    EXPECT_NE(text.find("mhint compare: (1,1) mode error\n"), std::string::npos);
    EXPECT_EQ(text.find("flags error"), std::string::npos);
    mhint_t* d = filled(64, 32, 1, 2);
    testing::internal::CaptureStdout();
    mhint_compare(a, d);
    text = testing::internal::GetCapturedStdout();
    // The width error line is followed directly by the ok line, so macroblocks are not compared
    // when the sizes differ.
    EXPECT_NE(text.find("mhint compare: width error\nmhint compare: ok\n"), std::string::npos);
    mhint_clear(c);
    EXPECT_EQ(c->macroblocks[4].mode, 0);
    mhint_clear(nullptr);
    for (mhint_t* m : {a, c, d})
        mhint_destroy(m);
}

TEST(Mhint, MisuseStops)
{
    // The threadsafe style re-runs the test binary for each death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Destroying a hint whose count is already 0 aborts with a reference-count assertion.
    EXPECT_DEATH(
        {
            mhint_t* m = mhint_create(16, 16, true);
            mhint_destroy(m);
            mhint_destroy(m);
        },
        "prev>0");
    EXPECT_DEATH(
        {
            dup2(2, 1);
            mhint_t* m = mhint_create(16, 16, true);
            *m->marker ^= 1;
            mhint_reference(m);
        },
        "media marker check failed \\[mhint reference;");
    EXPECT_DEATH(
        {
            mhint_t* m = mhint_create(16, 16, true);
            mhint_get_mb(m, 1, 0);
        },
        "\\(n>=0\\)&&\\(n<mh->num_mbs\\)");
}

} // namespace
