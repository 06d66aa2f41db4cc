#pragma once
// Configuration store interface: the dotted-key tree of the appliance's
// settings, written by the login modules.

#include <boost/optional.hpp>
#include <boost/property_tree/ptree.hpp>

#include <string>

namespace config {

class Manager {
public:
    // Opens the store. The flag is accepted for interface compatibility.
    explicit Manager(bool open_for_write);
    ~Manager();

    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // The subtree at the path; raises when it is absent or the store unreadable.
    boost::property_tree::ptree get_subtree(const std::string& path);
    // The subtree at the path, or nothing when the path is absent.
    boost::optional<boost::property_tree::ptree> get_subtree_optional(const std::string& path);

    // Writes raise std::runtime_error with a description on failure.
    void put_subtree(const std::string& path, const boost::property_tree::ptree& tree);
    void put_string(const std::string& path, const std::string& text);
    // Raises the integer at the path by one; a missing value counts as 0.
    void increment(const std::string& path);

    // Writes between the two are stored together at the commit; reads inside
    // see the store as it was when the transaction began plus its own writes.
    // Other writers wait until the commit (or the manager's destruction,
    // which drops uncommitted writes).
    void begin_transaction();
    void commit_transaction();

private:
    void lock(bool exclusive);
    void unlock();
    void load();
    void save();
    template <typename Change> void write(Change change);

    std::string m_path;
    int m_lock_fd = -1;
    bool m_in_transaction = false;
    boost::property_tree::ptree m_tree;
};

template <typename T>
std::string string_cast(T value)
{
    return std::to_string(value);
}

}  // namespace config
