/*
 * Converts a ZqGuid to and from its JSON string form, raising the library's type error 303 for a
 * non-string or for text the GUID parser rejects.
 */
#include "common/json_helpers/guid_json.h"

#include <nlohmann/json.hpp>

void to_json(nlohmann::json& value, const ZqGuid& guid)
{
    value = zq_guid_to_std_string(&guid);
}

void from_json(const nlohmann::json& value, ZqGuid& guid)
{
    if (!value.is_string())
    {
        throw nlohmann::json::type_error::create(
            303, std::string("incompatible ReferenceType for get_ref, actual type is ") + value.type_name(), &value);
    }
    const auto& text = value.get_ref<const std::string&>();
    // The text is parsed into a local, so a failed parse leaves the caller's GUID unchanged.
    ZqGuid parsed;
    if (!zq_guid_from_string(&parsed, text))
    {
        throw nlohmann::json::type_error::create(303, "Can't parse string to GUID", &value);
    }
    guid = parsed;
}
