/*
 * Holds configuration as one JSON tree read from files and answers dotted-key lookups against it.
 * Create places the reader in allocator memory and start loads the files; in single-file mode with
 * exactly one file it also watches that file's directory with inotify on its own thread.
 * loadConfiguration and the watch thread build a new tree without holding the lock and swap it in
 * under m_configObjectMutex, which every lookup takes. An applied reload bumps a generation
 * counter that waitForConfigurationChange blocks on, and Destroy wakes the thread through an
 * eventfd, joins it and frees the memory.
 */
#include "common/config_reader/json_config_reader.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>

// The do-while wrapper keeps the macro one statement, so it is safe after an unbraced if or else.
#define CONFIG_TRACE(...)                    \
    do                                       \
    {                                        \
        if (config_reader_cache_trace_enabled) \
            printf(__VA_ARGS__);             \
    } while (0)

namespace
{

// IN_MODIFY catches writes in place; IN_MOVED_TO catches a new file renamed over the old name.
constexpr uint32_t kWatchMask = IN_MODIFY | IN_MOVED_TO;
constexpr size_t kEventBufferSize = 32768;

// Splits a dotted key and walks down the tree: every segment must name a
// member of an object. Segments are literal; an empty one names "".
const nlohmann::json* findValue(const nlohmann::json& root, const std::string& key)
{
    // Example: "a..b" looks up "a", then "", then "b". Any non-object met before the last segment,
    // an array included, gives null.
    const nlohmann::json* current = &root;
    size_t start = 0;
    while (true)
    {
        const size_t dot = key.find('.', start);
        const std::string segment = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (!current->is_object())
            return nullptr;
        const auto it = current->find(segment);
        if (it == current->end())
            return nullptr;
        current = &*it;
        if (dot == std::string::npos)
            return current;
        start = dot + 1;
    }
}

// The name a file is stored under in static-files mode: after the last
// slash, up to the last full stop behind it.
std::string baseName(const std::string& path)
{
    // Example: "/etc/app/sip.conf.json" gives "sip.conf", "x" gives "x" and "/etc/.hidden" gives
    // "".
    const size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Holds the mutex for one scope; copying is deleted so each lock has exactly one unlock.
class ObjectLock
{
public:
    explicit ObjectLock(ZqMutex* mutex) : m_mutex(mutex) { zq_mutex_lock(m_mutex, __FILE__, __LINE__); }
    ~ObjectLock() { zq_mutex_unlock(m_mutex, __FILE__, __LINE__); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    ZqMutex* m_mutex;
};

} // namespace

JSONConfigReader* JSONConfigReader::Create(MemoryAllocator* allocator, ConfigReaderMode mode,
                                           const std::vector<std::string>& files)
{
    if (!allocator)
        return nullptr;
    void* memory = allocator->allocateDynamic(sizeof(JSONConfigReader), "JSONConfigReader");
    if (!memory)
        return nullptr;
    // Placement new into allocator memory, so the reader must end through Destroy, never delete.
    JSONConfigReader* reader = new (memory) JSONConfigReader(allocator, mode);
    if (!reader->start(files))
    {
        // The destructor copes with a half-built reader because descriptors start at -1 and
        // handles at null.
        reader->Destroy();
        return nullptr;
    }
    return reader;
}

void JSONConfigReader::Destroy()
{
    // Taken before the destructor runs, since the member holding it dies with the object.
    MemoryAllocator* allocator = m_allocator;
    this->~JSONConfigReader();
    allocator->releaseDynamic(this);
}

JSONConfigReader::JSONConfigReader(MemoryAllocator* allocator, ConfigReaderMode mode)
    : m_allocator(allocator), m_mode(mode), m_root(nlohmann::json::object())
{
}

// Returns false only when a lock or the condition cannot be made; failures of inotify, the
// eventfd, the watch or the thread still leave a working, unwatched reader.
bool JSONConfigReader::start(const std::vector<std::string>& files)
{
    // A reader without its lock would race with its own watch thread.
    m_configObjectMutex = zq_mutex_create("m_configObjectMutex", __FILE__, __LINE__);
    if (!m_configObjectMutex)
        return false;
    CONFIG_TRACE("config file mode %d with %lu files\n", static_cast<int>(m_mode),
                 static_cast<unsigned long>(files.size()));
    // Needs m_configObjectMutex, which is why the mutex is created first.
    loadConfiguration(files);

    // Example: single-file mode given two paths stores both under "config", the later one winning,
    // and starts no watch.
    if (m_mode != CONFIG_READER_SINGLE_FILE_CONFIG || files.size() != 1)
        return true;
    m_changeCondition = zq_native_cond_create();
    m_changeMutex = zq_native_mutex_create(false);
    if (!m_changeCondition || !m_changeMutex)
        return false;

    m_inotifyDescriptor = inotify_init1(IN_CLOEXEC);
    m_stopDescriptor = eventfd(0, EFD_CLOEXEC);
    if (m_inotifyDescriptor < 0 || m_stopDescriptor < 0)
    {
        printf("error occurred creating config file descriptor\n");
        return true;
    }
    if (!watchDirectory(files[0]))
        return true;
    try
    {
        m_watchThread = std::thread(&JSONConfigReader::inotifyThreadFn, this, files[0]);
    }
    catch (const std::system_error& e)
    {
        printf("error occurred while monitoring config: %s\n", e.what());
    }
    return true;
}

JSONConfigReader::~JSONConfigReader()
{
    // The thread is stopped before the descriptors it polls are closed; writing 1 to the eventfd
    // wakes its poll.
    if (m_watchThread.joinable())
    {
        const uint64_t one = 1;
        if (write(m_stopDescriptor, &one, sizeof(one)) != sizeof(one))
            printf("error occurred while monitoring config: %s\n", strerror(errno));
        m_watchThread.join();
    }
    if (m_inotifyDescriptor >= 0)
    {
        if (m_watchDescriptor >= 0)
            inotify_rm_watch(m_inotifyDescriptor, m_watchDescriptor);
        close(m_inotifyDescriptor);
    }
    if (m_stopDescriptor >= 0)
        close(m_stopDescriptor);
    if (m_changeCondition)
        zq_native_cond_destroy(m_changeCondition);
    if (m_changeMutex)
        zq_native_mutex_destroy(m_changeMutex);
    if (m_configObjectMutex)
        zq_mutex_destroy(m_configObjectMutex, __FILE__, __LINE__);
}

bool JSONConfigReader::watchDirectory(const std::string& path)
{
    CONFIG_TRACE("starting new inotify service for \"%s\"\n", path.c_str());
    const size_t slash = path.rfind('/');
    // Example: "conf/app.json" watches "conf/" for "app.json"; a bare "app.json" watches "./".
    const std::string directory = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    CONFIG_TRACE("monitoring directory \"%s\" for changes to \"%s\"\n", directory.c_str(), file.c_str());

    // Watched before the thread starts, so no change after construction is missed.
    m_watchDescriptor = inotify_add_watch(m_inotifyDescriptor, directory.c_str(), kWatchMask);
    if (m_watchDescriptor < 0)
    {
        printf("error occurred while monitoring config: %s\n", strerror(errno));
        return false;
    }
    return true;
}

bool JSONConfigReader::buildRoot(const std::vector<std::string>& files, nlohmann::json& root) const
{
    root = nlohmann::json::object();
    bool stored = false;
    for (const std::string& path : files)
    {
        const std::string name = m_mode == CONFIG_READER_MODE_STATIC_FILES ? baseName(path) : "config";
        if (m_mode == CONFIG_READER_MODE_STATIC_FILES)
        {
            // Example: "a/x.json" and "b/x.json" both map to "x"; the first one that parsed as an
            // object is kept.
            const nlohmann::json* existing = findValue(root, name);
            if (existing && existing->is_object())
            {
                CONFIG_TRACE("Skipping %s as already has config subtree %s\n", path.c_str(), name.c_str());
                continue;
            }
        }
        std::optional<nlohmann::json> parsed = getJSON(path);
        if (parsed && parsed->is_object())
        {
            // In single-file mode every file writes "config", so each overwrites the one before.
            root[name] = std::move(*parsed);
            stored = true;
            CONFIG_TRACE("Set config subtree %s from %s\n", name.c_str(), path.c_str());
        }
        else
            CONFIG_TRACE("Couldn't open %s\n", path.c_str());
    }
    // Static-files mode always reports success, even when no file parsed.
    return m_mode == CONFIG_READER_MODE_STATIC_FILES || stored || files.empty();
}

void JSONConfigReader::loadConfiguration(const std::vector<std::string>& files)
{
    // Built aside and swapped in, so a reader sees the old configuration or
    // the new one and is never held up by file reading.
    nlohmann::json root;
    // The result is ignored here: whatever tree was built, even an empty one, replaces the current
    // one.
    buildRoot(files, root);
    // Declared after root, so the lock is released first and the old tree now in root is freed
    // outside the lock.
    ObjectLock lock(m_configObjectMutex);
    m_root.swap(root);
}

void JSONConfigReader::reloadFromWatch(const std::string& path)
{
    nlohmann::json root;
    if (!buildRoot({path}, root))
    {
        // A half-written or broken file must not switch settings off.
        printf("config file %s could not be read, keeping previous configuration\n", path.c_str());
        return;
    }
    {
        ObjectLock lock(m_configObjectMutex);
        m_root.swap(root);
    }
    // Announced only after the swap, so a woken waiter already reads the new tree.
    announceChange();
}

void JSONConfigReader::announceChange()
{
    zq_native_mutex_lock(m_changeMutex);
    ++m_changeGeneration;
    zq_native_cond_broadcast(m_changeCondition);
    zq_native_mutex_unlock(m_changeMutex);
}

bool JSONConfigReader::waitForConfigurationChange()
{
    // Without a condition (other modes, or single-file mode with other than one file) the call
    // returns at once.
    if (m_mode != CONFIG_READER_SINGLE_FILE_CONFIG || !m_changeCondition)
        return false;
    zq_native_mutex_lock(m_changeMutex);
    const uint64_t seen = m_changeGeneration;
    // The generation loop absorbs spurious wakeups and returns only for a change announced after
    // this call took the mutex.
    while (m_changeGeneration == seen)
        zq_native_cond_wait(m_changeCondition, m_changeMutex);
    zq_native_mutex_unlock(m_changeMutex);
    return true;
}

void JSONConfigReader::inotifyThreadFn(std::string path)
{
    const size_t slash = path.rfind('/');
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);

    // operator new's alignment suits inotify_event.
    std::unique_ptr<char[]> storage(new char[kEventBufferSize]);
    char* const buffer = storage.get();
    while (true)
    {
        pollfd fds[2] = {{m_inotifyDescriptor, POLLIN, 0}, {m_stopDescriptor, POLLIN, 0}};
        // A timeout of -1 blocks until either descriptor is readable.
        if (poll(fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            printf("error occurred while monitoring config: %s\n", strerror(errno));
            return;
        }
        // Checked before the inotify events, so a stop request wins even when changes are pending.
        if (fds[1].revents)
            return;
        memset(buffer, 0, kEventBufferSize);
        const ssize_t length = read(m_inotifyDescriptor, buffer, kEventBufferSize);
        if (length < 0)
        {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            printf("error occurred while monitoring config: %s\n", strerror(errno));
            return;
        }

        // One event in the batch is enough; names are matched as substrings, so "app.json.tmp"
        // also counts for "app.json".
        bool matched = false;
        size_t offset = 0;
        while (!matched && offset + sizeof(inotify_event) <= static_cast<size_t>(length))
        {
            const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            // An event whose name runs past the bytes read ends the scan of this batch.
            if (offset + sizeof(inotify_event) + event->len > static_cast<size_t>(length))
                break;
            // len counts the name with its NUL padding; strnlen trims it, and len 0 gives an empty
            // name.
            const size_t name_length = strnlen(event->name, event->len);
            const std::string name(event->name, name_length);
            // An overflowed queue has lost events: the file may have changed.
            matched = ((event->mask & kWatchMask) && name.find(file) != std::string::npos) ||
                      (event->mask & IN_Q_OVERFLOW);
            offset += sizeof(inotify_event) + event->len;
        }
        if (!matched)
            continue;

        // Skips the reload while the path cannot be opened, for example when the file has been
        // moved away.
        FILE* probe = fopen(path.c_str(), "r");
        if (!probe)
            continue;
        fclose(probe);
        reloadFromWatch(path);
    }
}

std::optional<std::string> JSONConfigReader::readConfigStringValue(const std::string& key)
{
    std::optional<std::string> result;
    {
        // The value is copied under the lock and traced after the lock is released.
        ObjectLock lock(m_configObjectMutex);
        const nlohmann::json* value = findValue(m_root, key);
        if (value && value->is_string())
            result = value->get<std::string>();
    }
    if (result)
        CONFIG_TRACE("read string from config: %s=%s\n", key.c_str(), result->c_str());
    else
        CONFIG_TRACE("read string from config: %s not found\n", key.c_str());
    return result;
}

std::optional<bool> JSONConfigReader::readConfigBoolValue(const std::string& key)
{
    std::optional<bool> result;
    // Static-files mode needs a JSON boolean, so the string "true" counts as not found.
    if (m_mode == CONFIG_READER_MODE_STATIC_FILES)
    {
        ObjectLock lock(m_configObjectMutex);
        const nlohmann::json* value = findValue(m_root, key);
        if (value && value->is_boolean())
            result = value->get<bool>();
    }
    else if (const std::optional<std::string> text = readConfigStringValue(key))
    {
        // Single-file values are strings and only exact "true" or "false" count; "True" is printed
        // and gives no value.
        if (*text == "true")
            result = true;
        else if (*text == "false")
            result = false;
        else
            printf("%s is not a valid bool string\n", text->c_str());
    }
    if (result)
        CONFIG_TRACE("read bool from config: %s=%s\n", key.c_str(), *result ? "true" : "false");
    else
        CONFIG_TRACE("read bool from config: %s not found\n", key.c_str());
    return result;
}

std::optional<int32_t> JSONConfigReader::readConfigIntValue(const std::string& key)
{
    std::optional<int32_t> result;
    if (m_mode == CONFIG_READER_MODE_STATIC_FILES)
    {
        ObjectLock lock(m_configObjectMutex);
        const nlohmann::json* value = findValue(m_root, key);
        if (value && value->is_number_integer())
        {
            // Only the low 32 bits are kept: 4294967297 gives 1, 4294967295 gives -1, and 1.0 is
            // not an integer and gives nothing.
            const uint64_t bits = value->is_number_unsigned() ? value->get<uint64_t>()
                                                              : static_cast<uint64_t>(value->get<int64_t>());
            result = static_cast<int32_t>(static_cast<uint32_t>(bits)); // the low 32 bits
        }
    }
    else if (const std::optional<std::string> text = readConfigStringValue(key))
    {
        const char* start = text->c_str();
        char* end = nullptr;
        errno = 0;
        // Base 0 takes prefixes: "0x1F" gives 31 and "010" gives 8. Text after the digits is
        // ignored, so "12abc" gives 12.
        const long number = strtol(start, &end, 0);
        if (end == start || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
            printf("failed to convert %s to int\n", start);
        else
            result = static_cast<int32_t>(number);
    }
    if (result)
        CONFIG_TRACE("read int from config: %s=%d (0x%X)\n", key.c_str(), *result, static_cast<unsigned>(*result));
    else
        CONFIG_TRACE("read int from config: %s not found\n", key.c_str());
    return result;
}

std::optional<std::string> JSONConfigReader::readConfigFileContents(const std::string&)
{
    ObjectLock lock(m_configObjectMutex);
    return std::nullopt;
}

std::optional<boost::property_tree::ptree> JSONConfigReader::readConfigSubtree(const std::string&)
{
    // Not supported by the JSON reader; nothing calls it.
    ZQ_FATAL_ASSERT(false);
}

template <>
std::optional<std::string> getOptionalJsonValue<std::string>(const nlohmann::json& value, const std::string& name)
{
    const nlohmann::json* member = findValue(value, name);
    if (member == nullptr || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

template <>
std::optional<std::vector<nlohmann::json>> getOptionalJsonValue<std::vector<nlohmann::json>>(
    const nlohmann::json& value, const std::string& name)
{
    const nlohmann::json* member = findValue(value, name);
    if (member == nullptr || !member->is_array())
        return std::nullopt;
    // The array's elements are copied, so the result does not depend on the tree.
    return std::vector<nlohmann::json>(member->begin(), member->end());
}
