#pragma once
// The "profile" key of every "srtp_configure" message: its words, their
// message values and the SRTP profiles they select.

#include <cstdint>

#include "media/media_common/encryption/srtp_context.h"

// "SRTP_NONE" .. "SRTP_AEAD_AES_256_GCM": message values 1..9, other words 10.
extern const char* const mf_srtp_profile_words[];
#define MF_SRTP_PROFILE_NOT_GIVEN 0u
#define MF_SRTP_PROFILE_NONE 1u
#define MF_SRTP_PROFILE_OTHER 10u

// 0 (no protection) for the key not given, "SRTP_NONE" and any other word.
zq_srtp_profile_t zq_srtp_profile_from_message(uint32_t message_value);

// Master key plus master salt in bytes for the profile; 0 for SRTP_NONE.
uint32_t zq_srtp_profile_key_material_length(zq_srtp_profile_t profile);

// The longest key material a control message may carry.
#define MF_SRTP_MAX_KEY_MATERIAL 63u
