// JSON form of a ZqGuid: its 36-character lower-case text.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "common/text_utils/zq_guid.h"

// Found by argument-dependent lookup: ZqGuid lives in the global namespace.
void to_json(nlohmann::json& value, const ZqGuid& guid);
// Throws the JSON library's type error 303 for a value that is not a GUID text.
void from_json(const nlohmann::json& value, ZqGuid& guid);
