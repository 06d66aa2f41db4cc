// Stand-in for the appliance's configuration store: one JSON file (named by
// CONFSTORE_FILE, default below) guarded by an flock on a companion lock file.
// Writes replace the file atomically so readers never see half a document.

#include "platform/confstore/config_manager.h"

// The JSON parser still includes the old bind header, which otherwise prints a
// deprecation note in every build; its global placeholders are not used here.
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#include <boost/property_tree/json_parser.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace config {

namespace {

// An empty value counts as unset.
std::string store_path()
{
    // Ignored in set-user-id programs (passwd, su): their caller must not
    // redirect root's writes to a file of its choosing.
    const char* v = secure_getenv("CONFSTORE_FILE");
    return v != nullptr && *v != '\0' ? v : "/var/yrk/domain/confstore/store.json";
}

// The message includes strerror(errno), so this must be called before anything else changes errno.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

// The constructor only opens or creates the lock file beside the store, for example
// store.json.lock. The fd stays open for the manager's lifetime; no lock is taken and the store is
// not read here.
Manager::Manager(bool /*open_for_write*/) : m_path(store_path())
{
    const std::string lock_path = m_path + ".lock";
    m_lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock_fd < 0) {
        fail("configuration store lock " + lock_path);
    }
}

Manager::~Manager()
{
    if (m_lock_fd >= 0) {
        ::close(m_lock_fd);  // drops the lock and any uncommitted writes
    }
}

void Manager::lock(bool exclusive)
{
    // Readers share LOCK_SH while writers take LOCK_EX; a signal interruption retries instead of
    // failing.
    while (::flock(m_lock_fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            fail("configuration store lock");
        }
    }
}

void Manager::unlock()
{
    ::flock(m_lock_fd, LOCK_UN);
}

// A missing or zero-length store yields an empty tree. A parse error raises. The swap happens only
// after a successful parse, so m_tree is unchanged on any failure.
void Manager::load()
{
    boost::property_tree::ptree tree;
    std::ifstream in(m_path, std::ios::binary);
    if (in) {
        in.seekg(0, std::ios::end);
        const bool empty = in.tellg() == 0;
        in.seekg(0);
        if (!empty) {
            try {
                boost::property_tree::read_json(in, tree);
            } catch (const boost::property_tree::json_parser_error& e) {
                throw std::runtime_error(std::string("configuration store unreadable: ") + e.what());
            }
        }
    } else if (errno != ENOENT) {
        fail("configuration store " + m_path);
    }
    m_tree.swap(tree);
}

void Manager::save()
{
    const std::string tmp = m_path + ".tmp";
    {
        // Creating the file with open fixes its mode at 0600 before ofstream reopens it; ofstream
        // alone would create it with the umask-derived default. O_TRUNC discards leftovers of an
        // earlier attempt.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            fail("configuration store " + tmp);
        }
        ::close(fd);
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        boost::property_tree::write_json(out, m_tree);
        out.flush();
        if (!out) {
            throw std::runtime_error("configuration store: write failed");
        }
    }
    // rename within one directory replaces the store atomically, so a reader sees either the old
    // document or the new one.
    if (::rename(tmp.c_str(), m_path.c_str()) != 0) {
        fail("configuration store rename");
    }
}

// Inside a transaction a change touches only the in-memory tree. Otherwise load, change and save
// all run under one exclusive lock, so concurrent increments are not lost. If change throws,
// nothing is saved and the lock is released.
template <typename Change>
void Manager::write(Change change)
{
    if (m_in_transaction) {
        change(m_tree);
        return;
    }
    lock(true);
    try {
        load();
        change(m_tree);
        save();
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
}

boost::property_tree::ptree Manager::get_subtree(const std::string& path)
{
    auto tree = get_subtree_optional(path);
    if (!tree) {
        throw std::runtime_error("configuration store: no such path " + path);
    }
    return *tree;
}

boost::optional<boost::property_tree::ptree> Manager::get_subtree_optional(const std::string& path)
{
    // Outside a transaction every read reloads the file under a shared lock. Inside one, it reads
    // m_tree as loaded at begin plus its own writes. The subtree is returned by value.
    if (!m_in_transaction) {
        lock(false);
        try {
            load();
        } catch (...) {
            unlock();
            throw;
        }
        unlock();
    }
    auto child = m_tree.get_child_optional(path);
    if (!child) {
        return boost::none;
    }
    return *child;
}

void Manager::put_subtree(const std::string& path, const boost::property_tree::ptree& tree)
{
    write([&](boost::property_tree::ptree& root) { root.put_child(path, tree); });
}

void Manager::put_string(const std::string& path, const std::string& text)
{
    write([&](boost::property_tree::ptree& root) { root.put(path, text); });
}

void Manager::increment(const std::string& path)
{
    write([&](boost::property_tree::ptree& root) {
        long long value = 0;
        // stoll skips leading whitespace, and only trailing whitespace may follow the number. "2"
        // becomes "3" and " 7\n" becomes "8". For "two", stoll throws and used becomes 0; "3x"
        // leaves text after the number; both raise, before put, so the tree is left unchanged.
        if (auto current = root.get_optional<std::string>(path)) {
            std::size_t used = 0;
            try {
                value = std::stoll(*current, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || current->find_first_not_of(" \t\r\n", used) != std::string::npos) {
                throw std::runtime_error("configuration store: " + path + " is not an integer");
            }
        }
        root.put(path, std::to_string(value + 1));
    });
}

void Manager::begin_transaction()
{
    if (m_in_transaction) {
        throw std::runtime_error("configuration store: transaction already open");
    }
    // The exclusive lock is held until commit, or until destruction closes the fd.
    lock(true);
    try {
        load();
    } catch (...) {
        unlock();
        throw;
    }
    m_in_transaction = true;
}

void Manager::commit_transaction()
{
    if (!m_in_transaction) {
        throw std::runtime_error("configuration store: no open transaction");
    }
    // The flag is cleared before save, so a failed save still ends the transaction and releases
    // the lock; a repeated commit then raises "no open transaction".
    m_in_transaction = false;
    try {
        save();
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
}

}  // namespace config
