// The framework object types a recording needs. Their libraries fill the
// framework's weak call tables; naming each library's anchor keeps it in the
// program, else the tables stay empty and the objects drop their media.
// The compositor's pane texts are laid out by the pane text decider, plugged
// in once per process before the first recording's compositor exists.
#include "apps/quenda/cmgr/recorder.h"

#include "media/video/pane_text/pane_text_compose_ops.h"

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
    static const bool textOpsInstalled = (pane_text_install_compose_ops(), true);
    (void)textOpsInstalled;
}

}  // namespace Quenda::Cmgr
