/*
 * Computes domain keys by putting text in Unicode normal form C and then case-folding it. Both
 * steps use one process-wide locale, which starts as the classic locale. configureDomainLocale
 * replaces it with an ICU-backed UTF-8 locale and checks the result.
 */
#include "clients/backend/saml_manager/domain_key.h"

#include <locale>
#include <memory>
#include <stdexcept>

#include <boost/locale.hpp>

namespace Client::Backend {

namespace {

std::locale& domainLocale()
{
    static std::locale s_locale = std::locale::classic();
    return s_locale;
}

} // namespace

void configureDomainLocale()
{
    // The generator is built once and reused, so a repeated configure call only regenerates the
    // locale and reruns the check.
    static std::unique_ptr<boost::locale::generator> s_generator;
    if (!s_generator) {
        boost::locale::localization_backend_manager manager =
            boost::locale::localization_backend_manager::global();
        manager.select("icu");
        s_generator = std::make_unique<boost::locale::generator>(manager);
    }
    domainLocale() = (*s_generator)("en_US.UTF-8");
    // A Cyrillic and Latin pair that differs only in case must give one key, or configuration
    // fails.
    if (normaliseAndLowerCase("домейнÖ") != normaliseAndLowerCase("ДОМЕЙНö"))
        throw std::runtime_error("Locale failed domain check");
}

std::string normaliseAndLowerCase(const std::string& text)
{
    const std::locale& locale = domainLocale();
    return boost::locale::fold_case(boost::locale::normalize(text, boost::locale::norm_nfc, locale), locale);
}

} // namespace Client::Backend
