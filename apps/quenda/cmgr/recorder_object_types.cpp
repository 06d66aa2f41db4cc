// The framework object types a recording needs. Their libraries fill the
// framework's weak call tables; naming each library's anchor keeps it in the
// program, else the tables stay empty and the objects drop their media.
#include "apps/quenda/cmgr/recorder.h"

extern "C" void mf_audio_decoder_link_anchor();
extern "C" void mf_video_decoder_link_anchor();
extern "C" void mf_video_compose_link_anchor();
extern "C" void mf_sync_pipe_link_anchor();

namespace Quenda::Cmgr {

void recorderObjectTypesLinked()
{
    mf_audio_decoder_link_anchor();
    mf_video_decoder_link_anchor();
    mf_video_compose_link_anchor();
    mf_sync_pipe_link_anchor();
}

}  // namespace Quenda::Cmgr
