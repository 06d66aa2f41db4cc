#pragma once
// Test harness for the login modules: a private mount namespace over the
// modules' fixed paths, the credential cache daemon stand-in as a child
// process, and PAM transactions with a scripted conversation driven through
// the real libpam (service files from a test directory).

#include <security/pam_appl.h>

#include <map>
#include <string>
#include <vector>

namespace pam_testing {

// Enters a private mount namespace (once per process) with an empty tmpfs
// over /var, then creates /var/yrk/domain/{credcache,confstore,authaudit}
// owned by root, mode 0755. Returns false with a reason when not permitted.
bool enter_private_var(std::string& why);

// A fresh directory under /var/yrk/test-XXXXXX (inside the private /var).
std::string make_temp_dir();

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Runs a program with extra environment variables and, when the program
// prints "ready" first, waits for it (up to 5 s). Killed on destruction.
class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::map<std::string, std::string>& env, bool wait_ready = true);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    bool ready() const { return m_ready; }

private:
    int m_pid = -1;
    bool m_ready = false;
};

// The credential cache stand-in on the appliance's socket path, serving
// store_file with the given fault mode ("none" for normal service).
ChildProcess start_credcache(const std::string& store_file, const std::string& fault = "none",
                             const std::string& request_log = "");

struct ShownMessage {
    int style;
    std::string text;
};

// One PAM transaction (pam_start_confdir .. pam_end) with a scripted
// conversation: prompts are answered in order from `answers` (a missing
// answer is null), every message is recorded in `shown`.
class PamTransaction {
public:
    PamTransaction(const std::string& confdir, const std::string& service, const char* user);
    ~PamTransaction();
    PamTransaction(const PamTransaction&) = delete;
    PamTransaction& operator=(const PamTransaction&) = delete;

    pam_handle_t* handle() const { return m_pamh; }
    int start_result() const { return m_start_rc; }

    std::vector<std::string> answers;     // consumed front first
    std::vector<ShownMessage> shown;      // every message, prompts included
    int conversation_result = PAM_SUCCESS;  // returned by the conversation (no answers when not success)
    bool answer_nothing = false;          // succeed but hand back no answer array

    // Texts of the informational messages, in order.
    std::vector<std::string> infos() const;

private:
    static int converse(int n, const struct pam_message** msg, struct pam_response** resp, void* data);
    pam_handle_t* m_pamh = nullptr;
    int m_start_rc = PAM_SUCCESS;
    std::size_t m_next_answer = 0;
};

// Writes a service file naming `module` by absolute path for every stack
// (auth, account, session, password), each with `args`.
void write_service(const std::string& confdir, const std::string& service, const std::string& module,
                   const std::string& args = "");

// The SHA-256 crypt hash "openssl passwd -5 -salt <salt> <password>" prints.
std::string openssl_sha256_crypt(const std::string& password, const std::string& salt);

}  // namespace pam_testing
