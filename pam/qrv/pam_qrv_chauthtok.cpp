// Password change: the policy check (first pass) and the update of the
// stored hash and history (second pass).

#include "pam/pam_common/cache_image.h"
#include "pam/pam_common/constant_time.h"
#include "pam/pam_common/image_values.h"
#include "pam/pam_common/pam_conversation.h"
#include "pam/pam_common/user_keys.h"
#include "pam/qrv/password_check.h"
#include "pam/qrv/password_rules.h"
#include "platform/authaudit/useraudit.h"
#include "platform/confstore/config_manager.h"

#include <boost/date_time/gregorian/gregorian.hpp>

#include <security/pam_ext.h>
#include <security/pam_modules.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <syslog.h>
#include <unistd.h>

namespace {

using boost::property_tree::ptree;

// Number of slots in a user's history ring, named "0" to "19"; check_history and
// store_new_password both index it modulo this value, so changing it remaps the entries already
// stored.
constexpr int MAX_HISTORY = 20;

// fmt must take exactly two %zu values, and the result is cut at 255 characters.
std::string format(const char* fmt, std::size_t a, std::size_t b)
{
    char text[256];
    std::snprintf(text, sizeof text, fmt, a, b);
    return text;
}

// Shows a failed rule's message and marks the password as failed.
struct RuleRun {
    pam_handle_t* pamh;
    // Set by any failed rule and never cleared, so every later rule still runs and shows its
    // message after an earlier one failed.
    bool failed = false;
    void fail(const std::string& message)
    {
        qrv::show_info(pamh, message);
        failed = true;
    }
    // A policy value that does not convert counts as a failed rule.
    void bad_policy(const std::exception& e)
    {
        pam_syslog(pamh, LOG_ERR, "%s\n", e.what());
        failed = true;
    }
};

// Compares the new password with the current one and then with older history entries, so
// max_history counts the current password as one: with 3, the current password and the two latest
// history entries are checked.
void check_history(RuleRun& run, const ptree& image, const ptree& policy, const std::string& user,
                   const char* new_password)
{
    const auto max_history = qrv::find_int(policy, "max_history");
    // A missing value or 0 turns the rule off; a value that does not convert throws out to
    // run_rules, where it counts as a failed rule.
    if (!max_history || *max_history == 0) {
        return;
    }
    try {
        const auto& record = image.get_child(qrv::user_key(user));
        const std::string salt = qrv::get_text(record, "salt");
        const std::string stored = qrv::get_text(record, "password");
        const std::string hash = qrv::hash_password(new_password, salt.c_str());
        // An empty hash never counts as a match.
        if (!hash.empty() && qrv::constant_time_strcmp(stored.c_str(), hash.c_str()) == 0) {
            run.fail("Password same as last password; administratively prohibited");
            return;
        }
    } catch (const std::exception&) {
        // No current record to compare with: go on with the history.
    }

    ptree history;
    if (auto h = image.get_child_optional(qrv::history_key(user))) {
        history = *h;
    }
    // Without h_head there is no history to walk.
    auto head = qrv::find_int(history, "h_head");
    if (!head) {
        return;
    }
    // Brings any head, negative ones included, into 0..19, so -1 gives 19; store_new_password
    // writes at head and then advances it, so the latest entry sits one slot before head.
    int slot = ((*head % MAX_HISTORY) + MAX_HISTORY) % MAX_HISTORY;
    // Never more than the whole ring is checked; a max_history of 1, or below 0, checks only the
    // current password.
    const int older = std::min(*max_history - 1, MAX_HISTORY);
    for (int i = 0; i < older; ++i) {
        // Steps back with wrap-around, so the slot before 0 is 19.
        slot = slot == 0 ? MAX_HISTORY - 1 : slot - 1;
        auto entry = history.get_child_optional(std::to_string(slot));
        if (!entry) {
            continue;
        }
        auto salt = entry->get_child_optional("salt");
        auto stored = entry->get_child_optional("password");
        // Entries lacking a salt or a password are skipped rather than treated as matches.
        if (!salt || !stored) {
            continue;
        }
        const std::string hash = qrv::hash_password(new_password, salt->data().c_str());
        if (!hash.empty() && qrv::constant_time_strcmp(stored->data().c_str(), hash.c_str()) == 0) {
            run.fail("Password same as historical password; administratively prohibited");
            return;
        }
    }
}

// Refuses a change before lastchange plus min_password_age days. Example: lastchange 2024-Mar-05
// with a minimum of 10 allows the change from 2024-Mar-15, so on 2024-Mar-14 the message names
// 2024-Mar-15.
void check_age(RuleRun& run, const ptree& image, const ptree& policy, const std::string& user)
{
    const auto min_age = qrv::find_int(policy, "min_password_age");
    if (!min_age) {
        return;
    }
    const auto today = boost::gregorian::day_clock::local_day();
    boost::gregorian::date last_change;
    // A missing or unreadable record, reset flag or lastchange skips the rule, and so does a true
    // reset flag.
    try {
        const auto& record = image.get_child(qrv::user_key(user));
        if (qrv::get_bool(record, "reset")) {
            return;  // a forced change is allowed at once
        }
        last_change = qrv::parse_date(qrv::get_text(record, "lastchange"));
    } catch (const std::exception&) {
        return;
    }
    // Date arithmetic does not check its range, so the day is worked out as a
    // number first: an age reaching past the calendar's end must not lift the rule.
    const boost::gregorian::date first_day(boost::date_time::min_date_time);
    const boost::gregorian::date last_day(boost::date_time::max_date_time);
    // Summed in 64 bits so a large min_password_age cannot overflow.
    const long long target = static_cast<long long>(last_change.day_number()) + *min_age;
    // A negative age that reaches before the calendar's first day imposes no wait.
    if (target < static_cast<long long>(first_day.day_number())) {
        return;
    }
    // Past the calendar's end the allowed day is capped at the last day, so the change stays
    // refused instead of the date wrapping round.
    const boost::gregorian::date allowed = target > static_cast<long long>(last_day.day_number())
                                               ? last_day
                                               : last_change + boost::gregorian::days(*min_age);
    if (today < allowed) {
        char text[128];
        std::snprintf(text, sizeof text, "Too soon to change password; not allowed until %s",
                      qrv::format_date(allowed).c_str());
        run.fail(text);
    }
}

// Applies each configured rule in turn; a missing policy subtree gives an empty one, in which
// every rule is off.
void run_rules(RuleRun& run, const ptree& image, const std::string& user, const char* old_password,
               const char* new_password)
{
    ptree policy;
    if (auto p = image.get_child_optional("usersconfig.passwords")) {
        policy = *p;
    }
    // new_password must not be null here; first_pass has already checked both answers.
    const std::string_view password = new_password;

    try {
        const auto min_changed = qrv::find_count(policy, "min_changed_characters");
        // Needs an old password on the handle; without one the rule is skipped.
        if (min_changed && old_password != nullptr &&
            qrv::levenshtein_distance(std::string_view(old_password), password) < *min_changed) {
            char text[96];
            std::snprintf(text, sizeof text, "At least %zu characters must change",
                          static_cast<std::size_t>(*min_changed));
            pam_syslog(run.pamh, LOG_INFO, "%s", text);
            run.fail(text);
        }
    } catch (const std::exception& e) {
        run.bad_policy(e);
    }

    const auto report = qrv::generate_string_report(password, user);
    struct CountRule {
        const char* key;
        std::size_t measured;
        bool at_most;  // the measure may not exceed the value (runs) rather than fall below it
        const char* message;
    };
    // Example: min_length 12 against a 9-character password fails with "Password too short: was 9
    // characters, must be 12"; for the two at_most rules the password fails only when the measure
    // exceeds the value.
    const CountRule count_rules[] = {
        {"min_digits", report.digits, false, nullptr},
        {"min_length", report.length, false, "Password too short: was %zu characters, must be %zu"},
        {"min_special", report.special_chars, false, "Too few special characters: counted %zu, needed %zu"},
        {"min_uppercase", report.uppercase, false, "Too few uppercase characters: counted %zu, needed %zu"},
        {"min_lowercase", report.lowercase, false, "Too few lowercase characters: counted %zu, needed %zu"},
        {"longest_digits_run", report.longest_digits_run, true, "Run of too many digits: counted %zu, max is %zu"},
        {"max_repeated_char", report.max_repeated_char, true,
         "Run of too many repeated characters: counted %zu, max is %zu"},
    };
    for (const auto& rule : count_rules) {
        // Each rule has its own try, so one malformed policy value fails the password but still
        // lets the remaining rules run.
        try {
            const auto value = qrv::find_count(policy, rule.key);
            if (!value) {
                continue;
            }
            const bool fails = rule.at_most ? rule.measured > *value : rule.measured < *value;
            if (!fails) {
                continue;
            }
            // The digits message is built here so it can say "digit" or "digits": a count of 1
            // gives "found 1 digit".
            if (rule.message == nullptr) {
                char text[160];
                std::snprintf(text, sizeof text,
                              "Password does not contain enough digits: found %zu digit%s, must be at least %zu",
                              rule.measured, rule.measured == 1 ? "" : "s", static_cast<std::size_t>(*value));
                run.fail(text);
            } else {
                run.fail(format(rule.message, rule.measured, *value));
            }
        } catch (const std::exception& e) {
            run.bad_policy(e);
        }
    }

    struct FlagRule {
        const char* key;
        bool violated;
        const char* message;
    };
    // A flag rule applies only when its policy value reads as true; only_ascii is violated when
    // the password is not all ASCII.
    const FlagRule flag_rules[] = {
        {"no_username", report.contains_username, "Password contains the username.  Administratively prohibited."},
        {"no_palindrome", report.is_palindrome, "Password is a palindrome.  Administratively prohibited."},
        {"only_ascii", !report.is_ascii, "Password contains non-ASCII characters.  Administratively prohibited"},
    };
    for (const auto& rule : flag_rules) {
        try {
            const auto value = qrv::find_bool(policy, rule.key);
            if (value && *value && rule.violated) {
                run.fail(rule.message);
            }
        } catch (const std::exception& e) {
            run.bad_policy(e);
        }
    }

    // The history and age checks run last and, like the others, turn a malformed policy value into
    // a failed rule.
    try {
        check_history(run, image, policy, user, new_password);
    } catch (const std::exception& e) {
        run.bad_policy(e);
    }
    try {
        check_age(run, image, policy, user);
    } catch (const std::exception& e) {
        run.bad_policy(e);
    }
}

// A user changing their own password must know the current one, checked as
// authentication checks it. Root (the real uid: a set-user-id passwd runs for
// the user who started it) is not asked, nor is a handle whose authentication
// already gave the right password; the verified password becomes the handle's
// "old password".
int check_current_password(pam_handle_t* pamh, const ptree& image, const std::string& user,
                           const char* old_password)
{
    // With passwords_off set, PAM_AUTHTOK_ERR is returned before any prompt.
    const auto stored = qrv::read_credentials(pamh, image, user);
    if (stored.passwords_off) {
        return PAM_AUTHTOK_ERR;
    }
    // An old password already on the handle that still matches avoids asking for it again.
    if (old_password != nullptr && qrv::password_matches(stored, old_password)) {
        return PAM_SUCCESS;
    }
    struct pam_message current = {PAM_PROMPT_ECHO_OFF, "Current password:"};
    const struct pam_message* messages[] = {&current};
    struct pam_response* answer = nullptr;
    const int rc = qrv::converse(pamh, 1, messages, &answer);
    // Declared after the converse call so that the guard owns whatever answer came back, on every
    // path below.
    struct Guard {
        struct pam_response* answer;
        ~Guard() { qrv::free_responses(answer, 1); }
    } guard{answer};
    if (rc == PAM_CONV_AGAIN) {
        return PAM_INCOMPLETE;
    }
    if (rc != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "%s\n", pam_strerror(pamh, rc));
        return rc;
    }
    const char* password = answer != nullptr ? answer[0].resp : nullptr;
    if (!qrv::password_matches(stored, password)) {
        return PAM_AUTHTOK_ERR;
    }
    qrv::keep_old_password(pamh, password);
    return PAM_SUCCESS;
}

// Order: the current-password check for callers other than root, two prompts for the new password,
// the PAM_AUTHTOK item, then the policy rules. A first argument of "nochecks" still runs the rules
// and shows their messages, but returns success whatever they find.
int first_pass(pam_handle_t* pamh, int argc, const char** argv)
{
    const void* old_item = nullptr;
    if (pam_get_data(pamh, "old password", &old_item) != PAM_SUCCESS) {
        old_item = nullptr;
    }
    const bool nochecks = argc >= 1 && argv[0] != nullptr && std::strcmp(argv[0], "nochecks") == 0;

    const char* user = nullptr;
    int rc = pam_get_user(pamh, &user, nullptr);
    if (rc != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "%s\n", pam_strerror(pamh, rc));
        return rc;
    }

    boost::optional<ptree> image;
    // getuid gives the real uid, so root skips both this image fetch and the current-password
    // check.
    if (getuid() != 0) {
        image = qrv::fetch_image(pamh, "pam_sm_chauthtok_first_pass");
        if (!image) {
            return PAM_SYSTEM_ERR;
        }
        rc = check_current_password(pamh, *image, user, static_cast<const char*>(old_item));
        if (rc != PAM_SUCCESS) {
            return rc;
        }
        // Read again because check_current_password may have just stored the verified password.
        if (pam_get_data(pamh, "old password", &old_item) != PAM_SUCCESS) {
            old_item = nullptr;
        }
    }

    struct pam_message first = {PAM_PROMPT_ECHO_OFF, "Please enter new password:"};
    struct pam_message again = {PAM_PROMPT_ECHO_OFF, "Please enter new password again:"};
    const struct pam_message* messages[] = {&first, &again};
    struct pam_response* answers = nullptr;
    rc = qrv::converse(pamh, 2, messages, &answers);
    // The guard is not in place yet, so these early returns free the answers themselves.
    if (rc == PAM_CONV_AGAIN) {
        qrv::free_responses(answers, 2);
        return PAM_INCOMPLETE;
    }
    if (rc != PAM_SUCCESS) {
        qrv::free_responses(answers, 2);
        pam_syslog(pamh, LOG_ERR, "%s\n", pam_strerror(pamh, rc));
        return rc;
    }
    struct Guard {
        struct pam_response* answers;
        ~Guard() { qrv::free_responses(answers, 2); }
    } guard{answers};

    // Both answers must exist and be equal; a mismatch shows its message and returns PAM_CRED_ERR
    // before any rule runs.
    if (answers == nullptr || answers[0].resp == nullptr || answers[1].resp == nullptr ||
        std::strcmp(answers[0].resp, answers[1].resp) != 0) {
        pam_syslog(pamh, LOG_ERR, "%s", "Entered passwords don't match");
        qrv::show_info(pamh, "Entered passwords don't match");
        return PAM_CRED_ERR;
    }
    const char* new_password = answers[0].resp;
    if (*new_password == '\0') {
        pam_syslog(pamh, LOG_ERR, "%s", "Zero length password forbidden");
        qrv::show_info(pamh, "Zero length password forbidden");
        return PAM_CRED_ERR;
    }
    // The token is set before the rules run; the second pass reads it back from PAM_AUTHTOK.
    if (pam_set_item(pamh, PAM_AUTHTOK, new_password) != PAM_SUCCESS) {
        return PAM_CRED_ERR;
    }

    // Root reaches here without an image, because it skipped the current-password check.
    if (!image) {
        image = qrv::fetch_image(pamh, "pam_sm_chauthtok_first_pass");
        if (!image) {
            return PAM_SYSTEM_ERR;
        }
    }
    RuleRun run{pamh};
    run_rules(run, *image, user, static_cast<const char*>(old_item), new_password);
    return run.failed && !nochecks ? PAM_CRED_ERR : PAM_SUCCESS;
}

// Replaces the user's record with the new hash, a cleared reset flag, a fresh expiry and today's
// lastchange, and moves the record as it was into the history ring; the audit notice is sent once
// the store object is gone.
int store_new_password(const std::string& user, const std::string& hash)
{
    const auto today = boost::gregorian::day_clock::local_day();
    int uid = 0;
    {
        config::Manager store(true);
        // One transaction: concurrent changes of the same user cannot drop a
        // history entry, and the record and history are stored together.
        store.begin_transaction();
        // A missing policy subtree stays empty, so password_age is absent and password_expiry gets
        // a null age.
        ptree policy;
        try {
            policy = store.get_subtree("usersconfig.passwords");
        } catch (const std::exception&) {
        }
        ptree record;
        // A user with no record gets a new one but no history entry, since there is no earlier
        // password to keep.
        bool had_record = true;
        try {
            record = store.get_subtree(qrv::user_key(user));
        } catch (const std::exception&) {
            had_record = false;
        }
        // Copied before the updates so the history keeps the old hash, salt and dates.
        const ptree previous = record;

        const auto age = qrv::find_int(policy, "password_age");
        const int age_days = age ? *age : 0;
        const auto expiry = qrv::password_expiry(today, age ? &age_days : nullptr);
        record.put("password", hash);
        // The salt field gets the whole hash string; check_history passes this stored field to
        // hash_password as the salt.
        record.put("salt", hash);
        record.put("reset", "false");
        record.put("date", qrv::format_date(expiry));
        record.put("lastchange", qrv::format_date(today));
        store.put_subtree(qrv::user_key(user), record);

        if (had_record) {
            ptree history;
            try {
                history = store.get_subtree(qrv::history_key(user));
            } catch (const std::exception&) {
            }
            // Example: an h_head of "19" stores the previous record under "19" and sets h_head to
            // "0", so once the ring is full each change overwrites the oldest entry.
            const int head = qrv::find_int(history, "h_head").value_or(0);
            const int slot = ((head % MAX_HISTORY) + MAX_HISTORY) % MAX_HISTORY;
            history.put_child(ptree::path_type(std::to_string(slot)), previous);
            history.put("h_head", std::to_string((slot + 1) % MAX_HISTORY));
            store.put_subtree(qrv::history_key(user), history);
        }
        store.commit_transaction();

        // The uid only goes into the audit notice; a missing or unreadable one is reported as 0.
        try {
            uid = qrv::get_int(record, "uid");
        } catch (const std::exception&) {
            uid = 0;
        }
    }
    // Without a name from getlogin, the actor is reported as "system".
    const char* actor = getlogin();
    orvel::useraudit::notify(orvel::useraudit::PASSWD_CHANGE, actor != nullptr ? actor : "system", user, uid);
    return PAM_SUCCESS;
}

// Hashes the PAM_AUTHTOK set by the first pass with a new SHA-256 setting and stores it; an empty
// hash or any failure while storing gives PAM_CRED_ERR.
int second_pass(pam_handle_t* pamh)
{
    const char* user = nullptr;
    int rc = pam_get_user(pamh, &user, nullptr);
    if (rc != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "%s\n", pam_strerror(pamh, rc));
        return rc;
    }
    const void* token = nullptr;
    rc = pam_get_item(pamh, PAM_AUTHTOK, &token);
    if (rc != PAM_SUCCESS) {
        pam_syslog(pamh, LOG_ERR, "%s\n", pam_strerror(pamh, rc));
        return rc;
    }
    // The token stays libpam's: it wipes it itself when the handle ends.
    const std::string hash = qrv::hash_password(static_cast<const char*>(token), qrv::make_sha256_setting().c_str());
    if (hash.empty()) {
        pam_syslog(pamh, LOG_ERR, "Failed to hash password");
        return PAM_CRED_ERR;
    }
    try {
        return store_new_password(user, hash);
    } catch (const std::runtime_error& e) {
        pam_syslog(pamh, LOG_ERR, "Failed to set credentials: %s", e.what());
    } catch (const std::exception& e) {
        pam_syslog(pamh, LOG_ERR, "Failed to set credentials: %s\n", e.what());
    } catch (...) {
    }
    return PAM_CRED_ERR;
}

}  // namespace

// The preliminary flag is checked first, and a call with neither flag set returns PAM_ABORT. An
// exception gives PAM_CRED_ERR in the update pass and PAM_SYSTEM_ERR otherwise.
extern "C" int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv)
{
    try {
        if ((flags & PAM_PRELIM_CHECK) != 0) {
            pam_syslog(pamh, LOG_DEBUG, "First pass of chauthok");
            const int rc = first_pass(pamh, argc, argv);
            pam_syslog(pamh, LOG_DEBUG, "First pass of chauthok exit code: %s", pam_strerror(pamh, rc));
            return rc;
        }
        if ((flags & PAM_UPDATE_AUTHTOK) != 0) {
            pam_syslog(pamh, LOG_DEBUG, "Second pass of chauthok");
            const int rc = second_pass(pamh);
            pam_syslog(pamh, LOG_DEBUG, "Second pass of chauthok exit code: %s", pam_strerror(pamh, rc));
            return rc;
        }
        return PAM_ABORT;
    } catch (...) {
        return (flags & PAM_UPDATE_AUTHTOK) != 0 ? PAM_CRED_ERR : PAM_SYSTEM_ERR;
    }
}
