/* A libnice agent on 127.0.0.1 as the peer of the tests, driven by lines on stdin/stdout.
 * argv: controlling (0/1), compatibility ("rfc5245" or "oc2007r2"), components.
 * Out: "ufrag U", "pwd P", "cand COMPONENT FOUNDATION PRIORITY HOST PORT"..., "end".
 * In: the other side's "ufrag", "pwd", "cand" lines and "end".
 * Then "ready COMPONENT LOCALPORT REMOTEPORT" as each component reaches READY, or
 * "failed COMPONENT"; "close" on stdin ends it. */
#include <nice/agent.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* lock and changed hand the gathering-done signal from the main-loop thread to main, which waits
   on it before printing its offer. */
static GMutex lock;
static GCond changed;
static gboolean gathered = FALSE;
static NiceAgent* agent = NULL;
static guint stream_id = 0;
/* Set from argv before the stream is added; components are numbered from 1. */
static int components = 1;

static void on_gathering_done(NiceAgent* a, guint stream, gpointer data)
{
    (void)a;
    (void)stream;
    (void)data;
    g_mutex_lock(&lock);
    gathered = TRUE;
    g_cond_broadcast(&changed);
    g_mutex_unlock(&lock);
}

/* Runs on the main-loop thread. Each READY prints the selected pair's local and remote ports, or
   zeros when no pair is returned. The fflush is needed because stdout is a pipe and would
   otherwise hold the line in its buffer. */
static void on_state_changed(NiceAgent* a, guint stream, guint component, guint state, gpointer data)
{
    (void)data;
    if (state == NICE_COMPONENT_STATE_READY) {
        NiceCandidate* local = NULL;
        NiceCandidate* remote = NULL;
        if (nice_agent_get_selected_pair(a, stream, component, &local, &remote))
            printf("ready %u %u %u\n", component, nice_address_get_port(&local->addr),
                   nice_address_get_port(&remote->addr));
        else
            printf("ready %u 0 0\n", component);
        fflush(stdout);
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
        printf("failed %u\n", component);
        fflush(stdout);
    }
}

/* Incoming data is ignored; the callback only gives each component a receiver to attach. */
static void on_receive(NiceAgent* a, guint stream, guint component, guint length, gchar* buffer, gpointer data)
{
    (void)a;
    (void)stream;
    (void)component;
    (void)length;
    (void)buffer;
    (void)data;
}

static gpointer run_loop(gpointer data)
{
    g_main_loop_run((GMainLoop*)data);
    return NULL;
}

int main(int argc, char** argv)
{
    /* Fewer than three arguments exits with status 2 before anything is set up. */
    if (argc < 4)
        return 2;
    const gboolean controlling = strcmp(argv[1], "1") == 0;
    /* Any value other than "oc2007r2" selects RFC 5245. */
    const NiceCompatibility compatibility =
        strcmp(argv[2], "oc2007r2") == 0 ? NICE_COMPATIBILITY_OC2007R2 : NICE_COMPATIBILITY_RFC5245;
    components = atoi(argv[3]);
    GMainLoop* loop = g_main_loop_new(NULL, FALSE);
    agent = nice_agent_new(g_main_loop_get_context(loop), compatibility);
    /* UPnP and ICE-TCP are off, and the only local address added is 127.0.0.1. */
    g_object_set(agent, "controlling-mode", controlling, "upnp", FALSE, "ice-tcp", FALSE, NULL);
    NiceAddress local;
    nice_address_init(&local);
    nice_address_set_from_string(&local, "127.0.0.1");
    nice_agent_add_local_address(agent, &local);
    g_signal_connect(agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), NULL);
    g_signal_connect(agent, "component-state-changed", G_CALLBACK(on_state_changed), NULL);
    stream_id = nice_agent_add_stream(agent, components);
    for (int c = 1; c <= components; c++)
        nice_agent_attach_recv(agent, stream_id, c, g_main_loop_get_context(loop), on_receive, NULL);
    /* The loop runs on a thread of its own, so main can block on the condition and later on stdin
       while the agent keeps working. */
    GThread* thread = g_thread_new("loop", run_loop, loop);
    nice_agent_gather_candidates(agent, stream_id);
    g_mutex_lock(&lock);
    /* The while loop copes with spurious wakeups and with the signal firing before main starts to
       wait. */
    while (!gathered)
        g_cond_wait(&changed, &lock);
    g_mutex_unlock(&lock);

    gchar* ufrag = NULL;
    gchar* pwd = NULL;
    nice_agent_get_local_credentials(agent, stream_id, &ufrag, &pwd);
    printf("ufrag %s\npwd %s\n", ufrag, pwd);
    g_free(ufrag);
    g_free(pwd);
    for (int c = 1; c <= components; c++) {
        GSList* list = nice_agent_get_local_candidates(agent, stream_id, c);
        for (GSList* i = list; i != NULL; i = i->next) {
            NiceCandidate* candidate = i->data;
            gchar host[NICE_ADDRESS_STRING_LEN];
            nice_address_to_string(&candidate->addr, host);
            printf("cand %d %s %u %s %u\n", c, candidate->foundation, candidate->priority, host,
                   nice_address_get_port(&candidate->addr));
        }
        g_slist_free_full(list, (GDestroyNotify)nice_candidate_free);
    }
    /* The end line closes the offer that readPeerOffer reads, and fflush sends it all at once. */
    printf("end\n");
    fflush(stdout);

    char remote_ufrag[512] = "";
    char remote_pwd[512] = "";
    /* Indexed by component number, so only slots 1 and 2 are filled and slot 0 stays empty. */
    GSList* remote[3] = {NULL, NULL, NULL};
    char line[1024];
    while (fgets(line, sizeof(line), stdin) != NULL) {
        char word[16];
        /* An unreadable line or "end" stops reading, and so does a closed stdin; what was read so
           far is applied either way. */
        if (sscanf(line, "%15s", word) != 1 || strcmp(word, "end") == 0)
            break;
        if (strcmp(word, "ufrag") == 0) {
            sscanf(line, "%*s %511s", remote_ufrag);
        } else if (strcmp(word, "pwd") == 0) {
            sscanf(line, "%*s %511s", remote_pwd);
        } else if (strcmp(word, "cand") == 0) {
            int component = 0;
            char foundation[64];
            unsigned priority = 0;
            char host[64];
            unsigned port = 0;
            if (sscanf(line, "%*s %d %63s %u %63s %u", &component, foundation, &priority, host, &port) != 5 ||
                component < 1 || component > 2)
                continue;
            /* Every remote candidate is added as a UDP host candidate, whatever type the other
               side gave it. */
            NiceCandidate* candidate = nice_candidate_new(NICE_CANDIDATE_TYPE_HOST);
            candidate->component_id = component;
            candidate->stream_id = stream_id;
            candidate->transport = NICE_CANDIDATE_TRANSPORT_UDP;
            candidate->priority = priority;
            g_strlcpy(candidate->foundation, foundation, NICE_CANDIDATE_MAX_FOUNDATION);
            nice_address_set_from_string(&candidate->addr, host);
            nice_address_set_port(&candidate->addr, port);
            remote[component] = g_slist_append(remote[component], candidate);
        }
    }
    /* Credentials are set before any remote candidate is added. */
    nice_agent_set_remote_credentials(agent, stream_id, remote_ufrag, remote_pwd);
    for (int c = 1; c <= components; c++) {
        nice_agent_set_remote_candidates(agent, stream_id, c, remote[c]);
        g_slist_free_full(remote[c], (GDestroyNotify)nice_candidate_free);
    }
    /* Blocks until a line starting with "close" or end of input. Meanwhile the loop thread keeps
       printing ready and failed lines. */
    while (fgets(line, sizeof(line), stdin) != NULL && strncmp(line, "close", 5) != 0) {
    }
    /* The loop is stopped and its thread joined before the agent and the loop are released. */
    g_main_loop_quit(loop);
    g_thread_join(thread);
    g_object_unref(agent);
    g_main_loop_unref(loop);
    return 0;
}
