/*
 * Each function here ignores its arguments and returns at once: creators return null, process,
 * poll and destroy do nothing, report functions write nothing and return 0, and token getters
 * return zero. Callers therefore receive null handles and pass them straight back.
 */
#include "media/audio/audio_token_reader/audio_stubs.h"

audio_grab* audio_grab_create(media_environment_t*)
{
    return nullptr;
}
void audio_grab_destroy(audio_grab*) {}
audio_output_t* audio_grab_get_output(audio_grab*, int)
{
    return nullptr;
}
void audio_grab_poll(audio_grab*) {}

pairing_reader* pairing_reader_create(media_environment_t*, uint32_t)
{
    return nullptr;
}
void pairing_reader_destroy(pairing_reader*) {}
void pairing_reader_process(pairing_reader*, float*, uint64_t) {}
// A return of 0 means no bytes were written, so a caller that appends reports keeps its buffer as
// it was.
uint32_t pairing_reader_get_report(pairing_reader*, char*, uint32_t, uint64_t)
{
    return 0;
}
pairing_token pairing_reader_get_token(pairing_reader*)
{
    return pairing_token{};
}

rzss_reader* rzss_reader_create(media_environment_t*)
{
    return nullptr;
}
void rzss_reader_destroy(rzss_reader*) {}
void rzss_reader_process(rzss_reader*, float*, uint64_t) {}
uint32_t rzss_reader_get_report(rzss_reader*, char*, uint32_t, uint64_t)
{
    return 0;
}
uint64_t rzss_reader_get_token(rzss_reader*)
{
    return 0;
}
