/*
 * Keeps, for each libsrtp session, the highest sequence number of every stream's good packets and
 * copies of specific-SSRC policies, in a state object hung on the session's user data. The protect
 * and unprotect wrappers call note_good after each success; the trailing-byte path first moves the
 * trailing bytes aside around the library call. srtp_get_packet_index combines the library's
 * rollover counter with the kept sequence number. srtp_set_packet_index either sets the rollover
 * counter and marks the stream pending, or, for index 0, resets the counter or removes the stream
 * and re-adds it from its stored policy.
 */
#include "media/media_common/encryption/srtp_index.h"

#include <arpa/inet.h>
#include <cstring>
#include <new>
#include <vector>

namespace {

// srtp_index_store_policy ignores a key longer than this, so a stored key always fits.
constexpr size_t kMaxKey = 64;

// One entry per SSRC (host order) that had a good packet or a set index; highest means something
// only while have_sequence is true.
struct stream_state
{
    uint32_t ssrc;       // host order
    uint16_t highest;
    bool have_sequence;
    bool roc_pending;    // a set index waits for its first good packet
};

// The stored policy's key pointer is kept null; srtp_set_packet_index points it at key only in a
// local copy, so no pointer into a vector element is ever kept.
struct stored_policy
{
    srtp_policy_t policy;
    uint8_t key[kMaxKey];
};

// Both vectors are searched linearly; a push_back or erase on streams moves entries, so a
// stream_state pointer lasts only until the next add or removal.
struct session_state
{
    std::vector<stream_state> streams;
    std::vector<stored_policy> policies;
};

// The state hangs off the session's user data, so it is found without a
// look-up and follows the session's own rule: one caller at a time.
session_state* state_of(srtp_t session, bool create)
{
    session_state* s = static_cast<session_state*>(srtp_get_user_data(session));
    // Readers pass create false, so reading an index or forgetting a stream never allocates.
    if (s == nullptr && create) {
        s = new (std::nothrow) session_state();
        if (s != nullptr) {
            // Room for every policy a context holds: no key copy is left
            // behind in a reallocated block.
            s->policies.reserve(4);
            srtp_set_user_data(session, s);
        }
    }
    return s;
}

stream_state* find_stream(session_state& s, uint32_t ssrc)
{
    for (stream_state& st : s.streams) {
        if (st.ssrc == ssrc)
            return &st;
    }
    return nullptr;
}

stream_state* stream(srtp_t session, uint32_t ssrc)
{
    session_state* s = state_of(session, true);
    if (s == nullptr)
        return nullptr;
    if (stream_state* st = find_stream(*s, ssrc))
        return st;
    s->streams.push_back(stream_state{ssrc, 0, false, false});
    return &s->streams.back();
}

void wipe(stored_policy& p)
{
    explicit_bzero(&p, sizeof(p));
}

// After a good packet: note its sequence number, and let go of a pended
// rollover counter (2.5 keeps a pended value equal to the current one and
// would apply it again after the next wrap).
inline void note_good(srtp_t session, const uint8_t* header, int length)
{
    // Shorter than a fixed RTP header: there is no SSRC (bytes 8 to 11) or sequence number (bytes
    // 2 and 3, big-endian) to read.
    if (length < 12)
        return;
    const uint32_t ssrc = (uint32_t(header[8]) << 24) | (uint32_t(header[9]) << 16) | (uint32_t(header[10]) << 8) |
                          header[11];
    const uint16_t sequence = uint16_t((header[2] << 8) | header[3]);
    // A known stream is found inline; the first packet of one adds it.
    session_state* s = static_cast<session_state*>(srtp_get_user_data(session));
    stream_state* st = s != nullptr ? find_stream(*s, ssrc) : nullptr;
    if (st == nullptr) [[unlikely]] {
        st = stream(session, ssrc);
        if (st == nullptr)
            return;
    }
    // The 16-bit difference lets a wrap count as ahead: highest 65530 and sequence 3 give
    // int16_t(3 - 65530) = 9, so 3 is taken; highest 10 and sequence 5 give -5, which is kept out.
    if (!st->have_sequence || int16_t(sequence - st->highest) > 0)
        st->highest = sequence;
    st->have_sequence = true;
    if (st->roc_pending) {
        st->roc_pending = false;
        srtp_set_stream_roc(session, ssrc, 0);
    }
}

// Trailing bytes set aside around the call; kept out of line so that the
// usual packet without them pays no frame for the buffer.
[[gnu::noinline]] srtp_err_status_t with_trailing(srtp_t session, uint8_t* bytes, int* length, int trailing,
                                                  bool protect)
{
    uint8_t small[64];
    std::vector<uint8_t> large;
    uint8_t* aside = small;
    if (trailing > int(sizeof(small))) {
        large.resize(size_t(trailing));
        aside = large.data();
    }
    // The library only sees the bytes before the trailing ones. Example on protect: length 100,
    // trailing 8 gives n 92; with a 10-byte tag n becomes 102, the trailing bytes are copied back
    // to 102 and length becomes 110.
    memcpy(aside, bytes + *length - trailing, size_t(trailing));
    int n = *length - trailing;
    const srtp_err_status_t status = protect ? srtp_protect(session, bytes, &n) : srtp_unprotect(session, bytes, &n);
    if (status != srtp_err_status_ok) {
        if (!protect)
            memcpy(bytes + *length - trailing, aside, size_t(trailing));
        return status;
    }
    memcpy(bytes + n, aside, size_t(trailing));
    *length = n + trailing;
    // Only the length without the trailing bytes is passed, so a packet shorter than a header is
    // skipped there too.
    note_good(session, bytes, n);
    return status;
}

inline srtp_err_status_t process(srtp_t session, void* packet, int* length, int trailing, bool protect)
{
    // trailing equal to the whole length is accepted and hands the library an empty packet.
    if (packet == nullptr || length == nullptr || trailing < 0 || trailing > *length)
        return srtp_err_status_bad_param;
    uint8_t* bytes = static_cast<uint8_t*>(packet);
    if (trailing != 0) [[unlikely]]
        return with_trailing(session, bytes, length, trailing, protect);
    const srtp_err_status_t status = protect ? srtp_protect(session, bytes, length) : srtp_unprotect(session, bytes, length);
    if (status == srtp_err_status_ok)
        note_good(session, bytes, *length);
    return status;
}

} // namespace

srtp_err_status_t srtp_protect_with_trailing_bytes(srtp_t session, void* packet, int* length, int trailing)
{
    return process(session, packet, length, trailing, true);
}

srtp_err_status_t srtp_unprotect_with_trailing_bytes(srtp_t session, void* packet, int* length, int trailing)
{
    return process(session, packet, length, trailing, false);
}

srtp_err_status_t srtp_get_packet_index(srtp_t session, uint32_t ssrc, uint64_t* index)
{
    if (session == nullptr || index == nullptr)
        return srtp_err_status_bad_param;
    // The library's rollover calls and the kept streams use host order.
    const uint32_t host = ntohl(ssrc);
    uint32_t roc = 0;
    const srtp_err_status_t status = srtp_get_stream_roc(session, host, &roc);
    if (status != srtp_err_status_ok)
        return status;
    // With no good packet since the stream was added or its index set, the sequence part stays 0;
    // rollover 5 and highest 5 give 5 * 65536 + 5.
    uint16_t sequence = 0;
    if (session_state* s = state_of(session, false)) {
        if (const stream_state* st = find_stream(*s, host); st != nullptr && st->have_sequence)
            sequence = st->highest;
    }
    *index = (uint64_t(roc) << 16) | sequence;
    return srtp_err_status_ok;
}

srtp_err_status_t srtp_set_packet_index(srtp_t session, uint32_t ssrc, uint64_t index)
{
    if (session == nullptr)
        return srtp_err_status_bad_param;
    const uint32_t host = ntohl(ssrc);
    uint32_t roc = 0;
    srtp_err_status_t status = srtp_get_stream_roc(session, host, &roc);
    if (status != srtp_err_status_ok)
        return status;
    // Only bits 16 to 47 are used as the rollover counter; the low 16 bits are dropped, and the
    // sequence part is taken up from the stream's next good packet.
    if (index != 0) {
        status = srtp_set_stream_roc(session, host, uint32_t(index >> 16));
        if (status == srtp_err_status_ok) {
            if (stream_state* st = stream(session, host)) {
                st->have_sequence = false;
                st->roc_pending = true;
            }
        }
        return status;
    }
    // A stream counts as advanced once its counter is not 0 or it has had a good packet.
    bool advanced = roc != 0;
    stored_policy policy;
    bool have_policy = false;
    if (session_state* s = state_of(session, false)) {
        if (const stream_state* st = find_stream(*s, host))
            advanced = advanced || st->have_sequence;
        for (const stored_policy& p : s->policies) {
            if (p.policy.ssrc.value == host) {
                policy = p;
                // The copy's key pointer must point at its own key array before srtp_add_stream
                // reads it.
                policy.policy.key = policy.key;
                policy.policy.next = nullptr;
                have_policy = true;
            }
        }
    }
    // The kept sequence goes in both branches, so a read straight after gives index 0.
    srtp_index_forget_stream(session, host);
    if (!advanced) {
        status = srtp_set_stream_roc(session, host, 0);
    } else {
        // A stream that moved on starts again from its policy; without a
        // stored one, the session's template takes the next packet up.
        status = srtp_remove_stream(session, ssrc);
        // no_ctx means the library holds no stream for this SSRC, which counts as removed.
        if (status == srtp_err_status_no_ctx)
            status = srtp_err_status_ok;
        if (status == srtp_err_status_ok && have_policy)
            status = srtp_add_stream(session, &policy.policy);
    }
    // The local copy holds key bytes and is cleared before return.
    if (have_policy)
        wipe(policy);
    return status;
}

void srtp_index_store_policy(srtp_t session, const srtp_policy_t* policy, size_t key_length)
{
    // Wildcard policies and oversized keys are ignored without an error.
    if (session == nullptr || policy == nullptr || policy->ssrc.type != ssrc_specific || key_length > kMaxKey)
        return;
    stored_policy p;
    // Zeroing first leaves the key bytes past key_length at 0 in the stored copy.
    memset(&p, 0, sizeof(p));
    p.policy = *policy;
    memcpy(p.key, policy->key, key_length);
    p.policy.key = nullptr;
    p.policy.next = nullptr;
    session_state* s = state_of(session, true);
    if (s == nullptr) {
        wipe(p);
        return;
    }
    // At most one stored policy per SSRC: a new one for the same SSRC replaces the old, whose key
    // is wiped first.
    for (stored_policy& old : s->policies) {
        if (old.policy.ssrc.value == policy->ssrc.value) {
            wipe(old);
            old = p;
            wipe(p);
            return;
        }
    }
    s->policies.push_back(p);
    wipe(p);
}

void srtp_index_forget_stream(srtp_t session, uint32_t ssrc_host)
{
    session_state* s = state_of(session, false);
    if (s == nullptr)
        return;
    std::vector<stream_state>& streams = s->streams;
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].ssrc == ssrc_host) {
            streams.erase(streams.begin() + long(i));
            return;
        }
    }
}

void srtp_index_forget_session(srtp_t session)
{
    session_state* s = state_of(session, false);
    if (s == nullptr)
        return;
    for (stored_policy& p : s->policies)
        wipe(p);
    // Clearing the user data first makes a later state_of on this session start from a fresh
    // state.
    srtp_set_user_data(session, nullptr);
    delete s;
}
