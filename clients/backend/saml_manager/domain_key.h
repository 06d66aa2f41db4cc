// Domain keys: a UTF-8 text in Unicode normal form C, then case-folded, so a
// domain matches whatever its letter case or normalisation form.
#pragma once

#include <string>

namespace Client::Backend {

// Makes the locale the keys are computed in ("en_US.UTF-8" from Boost.Locale's
// ICU back end, which needs no system locale) and checks that it folds
// "домейнÖ" and "ДОМЕЙНö" to one key. Throws on failure.
void configureDomainLocale();

// Throws (std::bad_cast and others) when the locale cannot convert.
std::string normaliseAndLowerCase(const std::string& text);

} // namespace Client::Backend
