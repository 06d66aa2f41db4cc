/* A stand-in MP4A-LATM codec that the tests load into linphone, whose media
 * library has none: the encoder turns each block of sound into a small fixed
 * frame stamped on the 90 kHz clock, the decoder drops what it gets. With it
 * linphone offers, and sends, the audio format the recorder answers. */
#include <mediastreamer2/msfilter.h>
#include <string.h>

static void enc_init(MSFilter *f) { f->data = ms_new0(uint32_t, 1); }

static void enc_uninit(MSFilter *f) { ms_free(f->data); }

static void enc_process(MSFilter *f)
{
	uint32_t *ts = (uint32_t *)f->data;
	mblk_t *im;
	while ((im = ms_queue_get(f->inputs[0])) != NULL) {
		mblk_t *om = allocb(16, 0);
		memset(om->b_wptr, 0x20, 16);
		om->b_wptr += 16;
		mblk_set_timestamp_info(om, *ts);
		*ts += 1800; /* 20 ms */
		ms_queue_put(f->outputs[0], om);
		freemsg(im);
	}
}

static void dec_process(MSFilter *f) { ms_queue_flush(f->inputs[0]); }

static MSFilterDesc enc_desc = {MS_FILTER_PLUGIN_ID, "MSQuendaLatmEnc", "stand-in MP4A-LATM encoder",
	MS_FILTER_ENCODER, "MP4A-LATM", 1, 1, enc_init, NULL, enc_process, NULL, enc_uninit, NULL, 0};
static MSFilterDesc dec_desc = {MS_FILTER_PLUGIN_ID, "MSQuendaLatmDec", "stand-in MP4A-LATM decoder",
	MS_FILTER_DECODER, "MP4A-LATM", 1, 1, NULL, NULL, dec_process, NULL, NULL, NULL, 0};

/* The media library calls lib<file name>_init when it loads the plugin. */
void libmsquendalatm_init(MSFactory *factory);
void libmsquendalatm_init(MSFactory *factory)
{
	ms_factory_register_filter(factory, &enc_desc);
	ms_factory_register_filter(factory, &dec_desc);
}
