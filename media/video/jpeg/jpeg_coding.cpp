// JPEG coding with libjpeg's raw (planar) data path, so decoding writes the
// planes straight into the surface with no colour conversion or upsampling.
// libjpeg reports fatal errors through error_exit, which here jumps back to
// the caller's frame: a corrupt or unsupported image gives null (or 0 when
// encoding) with everything released, instead of ending the process.
#include "media/video/jpeg/jpeg_coding.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

#include "media/video/colourspace/colourspace.h"

namespace {

// pub must stay the first member, so the jpeg_error_mgr pointer that libjpeg keeps in cinfo->err
// can be cast back to error_mgr in error_exit.
struct error_mgr
{
    jpeg_error_mgr pub;
    jmp_buf jump;
};

// libjpeg requires error_exit never to return. This one prints libjpeg's message and then longjmps
// to the setjmp in jpeg_decode or jpeg_encode.
void error_exit(j_common_ptr cinfo)
{
    auto* err = reinterpret_cast<error_mgr*>(cinfo->err);
    (*cinfo->err->output_message)(cinfo);
    longjmp(err->jump, 1);
}

// Memory source: when libjpeg asks for more than the buffer holds, it gets a
// fake EOI marker, so a truncated file decodes the way a file on disk does
// and nothing is read past the buffer.
const JOCTET kFakeEoi[2] = {0xFF, JPEG_EOI};

void src_init(j_decompress_ptr) {}

// All input is handed over at once, so libjpeg calls this only when the buffer is used up. The
// warning does not stop decoding, and each further call hands out the same two-byte marker again.
boolean src_fill(j_decompress_ptr cinfo)
{
    WARNMS(cinfo, JWRN_JPEG_EOF);
    cinfo->src->next_input_byte = kFakeEoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}

// Skips past the buffer end are fed through fake EOI markers. For example, with 5 bytes left and
// count 9: 9 - 5 = 4, then a 2-byte fill; 4 - 2 = 2, then another fill; 2 is not above 2, so both
// marker bytes are skipped and the next read refills.
void src_skip(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    while (count > long(cinfo->src->bytes_in_buffer)) {
        count -= long(cinfo->src->bytes_in_buffer);
        src_fill(cinfo);
    }
    cinfo->src->next_input_byte += count;
    cinfo->src->bytes_in_buffer -= size_t(count);
}

void src_term(j_decompress_ptr) {}

// Allocates from libjpeg's permanent pool only when no source exists yet, so
// jpeg_destroy_decompress frees it. This must come after jpeg_create_decompress. data is read in
// place, so it must outlive the decode.
void set_memory_source(j_decompress_ptr cinfo, const uint8_t* data, int length)
{
    if (cinfo->src == nullptr)
        cinfo->src = static_cast<jpeg_source_mgr*>(
            (*cinfo->mem->alloc_small)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_PERMANENT, sizeof(jpeg_source_mgr)));
    jpeg_source_mgr* src = cinfo->src;
    src->init_source = src_init;
    src->fill_input_buffer = src_fill;
    src->skip_input_data = src_skip;
    src->resync_to_restart = jpeg_resync_to_restart;
    src->term_source = src_term;
    src->next_input_byte = data;
    src->bytes_in_buffer = size_t(length);
}

// 2x2 luma sampling with single-sampled Cb and Cr: the layout of a YUV420 surface.
bool is_420(const jpeg_decompress_struct& c)
{
    // Only three YCbCr components with 2x2 luma and 1x1 chroma pass; 4:2:2, 4:4:4 and greyscale
    // files make jpeg_decode return null.
    return c.num_components == 3 && c.jpeg_color_space == JCS_YCbCr && c.comp_info[0].h_samp_factor == 2 &&
           c.comp_info[0].v_samp_factor == 2 && c.comp_info[1].h_samp_factor == 1 &&
           c.comp_info[1].v_samp_factor == 1 && c.comp_info[2].h_samp_factor == 1 &&
           c.comp_info[2].v_samp_factor == 1;
}

} // namespace

videosurface_t* jpeg_decode(media_environment*, const uint8_t* data, int length)
{
    // Fewer than 32 bytes, or a missing SOI marker (FF D8), are refused before libjpeg is set up.
    if (data == nullptr || length < 32 || data[0] != 0xFF || data[1] != 0xD8) {
        printf("Jpeg decode: file does not look like a JPEG\n");
        return nullptr;
    }
    jpeg_decompress_struct cinfo;
    error_mgr err;
    // volatile because surf changes after setjmp and is read on the longjmp path, where a
    // non-volatile local changed in between would have an indeterminate value.
    videosurface_t* volatile surf = nullptr;
    // The error manager must be in place before jpeg_create_decompress, because libjpeg reports
    // errors through it from that call on.
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    // Nonzero only when error_exit jumps back: every fatal libjpeg error lands here and releases
    // libjpeg and any surface already made.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        if (surf != nullptr)
            videosurface_destroy(surf);
        return nullptr;
    }
    jpeg_create_decompress(&cinfo);
    set_memory_source(&cinfo, data, length);
    jpeg_read_header(&cinfo, TRUE);
    // Rounded up to even, since 4:2:0 chroma is half size: 101x75 becomes 102x76.
    const int w = int(cinfo.image_width + 1) & ~1, h = int(cinfo.image_height + 1) & ~1;
    if (!is_420(cinfo) || !videosurface_validate_dimensions(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h)) {
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }
    // Raw output hands over the downsampled planes; jpeg_read_raw_data then needs
    // max_v_samp_factor * DCTSIZE = 2 * 8 = 16 luma rows and 8 chroma rows per call.
    cinfo.raw_data_out = TRUE;
    cinfo.dct_method = JDCT_IFAST;
    cinfo.out_color_space = JCS_YCbCr;
    cinfo.out_color_components = 3;
    if (!jpeg_start_decompress(&cinfo)) {
        printf("Jpeg decode: jpeg start compress returned non-zero value\n");
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }
    // Made only after jpeg_start_decompress; from here on an error jump also destroys it through
    // the volatile surf.
    surf = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, w, h, 0);
    if (surf == nullptr) {
        jpeg_destroy_decompress(&cinfo);
        return nullptr;
    }
    videosurface_t* s = surf;
    s->metadata.flags &= ~VIDEOSURFACE_METADATA_PAR_GUESSED;
    s->metadata.par.num = 1;
    s->metadata.par.den = 1;
    JSAMPROW ys[16], us[8], vs[8];
    JSAMPARRAY planes[3] = {ys, us, vs};
    // Each call fills a whole 16-row band, so rows up to the next multiple of 16 are written. For
    // height 76 the bands start at 0, 16, … 64, and the last one writes rows 64 to 79, which the
    // surface's planes must hold.
    for (unsigned r = 0; r < cinfo.output_height; r += 16) {
        for (int i = 0; i < 16; i++)
            ys[i] = s->y + (int(r) + i) * s->stride_y;
        for (int i = 0; i < 8; i++) {
            us[i] = s->u + (int(r) / 2 + i) * s->stride_uv;
            vs[i] = s->v + (int(r) / 2 + i) * s->stride_uv;
        }
        jpeg_read_raw_data(&cinfo, planes, 16);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    // Fills the area past width and height up to the 16-aligned size by edge replication, as the
    // decode test checks at the far corner.
    videosurface_extend_right_bottom_16(s);
    return s;
}

// A surface that fails the YUV422 dimension check or the conversion gives 0 before libjpeg is
// used. The packed copy is destroyed on every later path, and the JPEG is copied into out only
// when all of it fits.
int jpeg_encode(videosurface_t* surf, uint8_t* out, int out_size, int quality)
{
    if (surf == nullptr || !videosurface_validate_dimensions(VIDEOSURFACE_PIXEL_FORMAT_YUV422, surf->width, surf->height))
        return 0;
    videosurface_t* packed = videosurface_convert(surf, VIDEOSURFACE_PIXEL_FORMAT_YUV422);
    if (packed == nullptr)
        return 0;
    videosurface_sync(packed, VIDEOSURFACE_PLANE_ALL);
    jpeg_compress_struct cinfo;
    error_mgr err;
    // volatile because jpeg_mem_dest's buffer and size are set after setjmp, and the error path
    // frees buffer.
    unsigned char* volatile buffer = nullptr;
    unsigned long volatile buffer_size = 0;
    std::vector<uint8_t> row(size_t(packed->width) * 3);
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = error_exit;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        free(buffer);
        videosurface_destroy(packed);
        return 0;
    }
    jpeg_create_compress(&cinfo);
    // libjpeg allocates and grows the output buffer itself, and the caller releases it with free.
    jpeg_mem_dest(&cinfo, const_cast<unsigned char**>(&buffer), const_cast<unsigned long*>(&buffer_size));
    cinfo.image_width = JDIMENSION(packed->width);
    cinfo.image_height = JDIMENSION(packed->height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    // jpeg_set_defaults depends on in_color_space, so that must be set first. Keeping YCbCr avoids
    // any colour conversion, and force_baseline TRUE limits quantiser values to 8 bits.
    jpeg_set_defaults(&cinfo);
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = JDCT_IFAST;
    jpeg_start_compress(&cinfo, TRUE);
    // Each 4-byte group holds two pixels as Y0 Cb Y1 Cr: pixel x takes its Y from g[0] or g[2] and
    // shares g[1] and g[3]. For x = 5, g starts at byte 8 and Y is byte 10.
    for (int r = 0; r < packed->height; r++) {
        const uint8_t* p = packed->yuv422 + r * packed->stride_yuv422;
        for (int x = 0; x < packed->width; x++) {
            const uint8_t* g = p + (x / 2) * 4;
            row[size_t(3 * x)] = g[(x & 1) * 2];
            row[size_t(3 * x + 1)] = g[1];
            row[size_t(3 * x + 2)] = g[3];
        }
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    int written = 0;
    // A negative out_size counts as 0. When the JPEG does not fit, out is left untouched and 0 is
    // returned.
    if (buffer_size <= (unsigned long)(out_size > 0 ? out_size : 0)) {
        memcpy(out, buffer, buffer_size);
        written = int(buffer_size);
    }
    jpeg_destroy_compress(&cinfo);
    free(buffer);
    videosurface_destroy(packed);
    return written;
}

// PNG is not coded: decoding always gives null and encoding always gives 0.
videosurface_t* png_decode(media_environment*, const uint8_t*, int)
{
    return nullptr;
}

int png_encode(media_environment*, videosurface_t*, uint8_t*, int)
{
    return 0;
}
