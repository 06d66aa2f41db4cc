/*
 * Decides, for each file name that a conference server announces or that the program saves
 * locally, which branding configuration entry governs it, then stores it below the upload
 * directory. A plain file is written to its destination, an archive is unpacked member by member
 * through the file() visitor, and a tokens file is merged into per-language string maps that are
 * rewritten as strings files. An announced file passes through fileNotified, which records the
 * expected digest and size and requests the bytes; getFileUpload then hands out the receive
 * buffer, and fileUploadComplete passes the bytes to the same saveFileInternal path that saveFile
 * uses without an expected digest. m_storedFiles, keyed by file name, ties those three calls
 * together, and only a downloading record from the same sender is served. m_currentArchive carries
 * an archive's entry table into file() for the length of one extract call, and the constructor
 * empties or creates the upload directory first.
 */
#include "clients/backend/file_store/file_store_impl.h"

#include <cerrno>
#include <cstring>
#include <ftw.h>
#include <algorithm>
#include <regex>
#include <sys/stat.h>

#include <openssl/sha.h>

#include "clients/backend/file_store/confined_path.h"
#include "clients/backend/file_store/strings_file.h"
#include "common/logging/logging_interface.h"
#include "protocols/h2l/h2l_con_base/h2l_identity.h"

namespace Client::Backend {

namespace {

// The limit used when an entry has no integer max_size member.
constexpr uint64_t kDefaultMaxSize = 1048576;
// The source label for saveFile; saveFileInternal compares against it so that a failed local save
// keeps its record, while only downloaded names are erased.
const char* const kLocalSource = "local storage";
// Entry keys beginning with this are regular expressions over the rest of the key; names beginning
// with it are never matched at all.
const char* const kRegexPrefix = "regex:";

bool startsWith(const std::string& text, const char* prefix)
{
    // compare clamps the length to what text holds, so a text shorter than the prefix compares
    // unequal instead of throwing.
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The string member of an entry, or empty when absent or of another type.
std::optional<std::string> stringMember(const nlohmann::json& entry, const char* key)
{
    const auto it = entry.find(key);
    if (it == entry.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::string typeOf(const nlohmann::json& entry)
{
    // Entries without a string type count as plain files.
    return stringMember(entry, "type").value_or("file");
}

std::string asciiLower(std::string text)
{
    // Only ASCII letters change, so multi-byte UTF-8 sequences pass through untouched and the
    // result does not depend on the locale.
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts exactly 64 hex digits in either case; for example, a text starting "ab" sets out[0] to
// 10*16+11 = 171. On false, out may already be partly written.
bool parseDigest(const std::string& text, std::array<uint8_t, 32>& out)
{
    if (text.size() != 64)
        return false;
    for (size_t i = 0; i < 32; ++i) {
        const int high = hexDigit(text[2 * i]);
        const int low = hexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        out[i] = uint8_t(high * 16 + low);
    }
    return true;
}

std::string digestText(const std::array<uint8_t, 32>& digest)
{
    // Two lowercase digits per byte, high nibble first; for example, 171 becomes "ab".
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 15]);
    }
    return text;
}

std::string guidText(const ZqGuid& guid)
{
    return zq_guid_to_std_string(&guid);
}

// The directory walk of the start-up clean: nftw knows no user pointer.
::LoggingInterface* s_walkLogger = nullptr;

// With FTW_DEPTH, children are visited before their directory, so remove() meets each directory
// already emptied; returning -1 stops the walk and makes nftw return nonzero.
int deleteFileCallback(const char* path, const struct stat*, int, struct FTW* walk)
{
    if (walk->level == 0)
        return 0; // the upload directory itself stays
    if (remove(path) != 0)
        return -1;
    if (s_walkLogger != nullptr)
        s_walkLogger->messageInfo("Removed file %s", path);
    return 0;
}

} // namespace

// The logger is created before the path check so that the refusal can be logged. An invalid
// configuration leaves the directory untouched, and every later lookup then fails in
// getFileJsonConfig.
FileStoreImpl::FileStoreImpl(std::string uploadPath, nlohmann::json brandingConfiguration)
    : m_config(std::move(brandingConfiguration)), m_uploadPath(std::move(uploadPath))
{
    if (modules.logging)
        m_logger = modules.logging->createLogger("FileStore");
    if (FileStore::isRootOrEmptyPath(m_uploadPath)) {
        // Emptying it would wipe the machine; writing into it is no better.
        m_uploadPathUsable = false;
        if (m_logger)
            m_logger->messageError("Refusing upload path \"%s\": no file will be stored", m_uploadPath.c_str());
        return;
    }
    if (configurationValid())
        prepareUploadDirectory();
    else if (m_logger)
        m_logger->messageError("Invalid branding configuration");
}

void FileStoreImpl::prepareUploadDirectory()
{
    struct stat info;
    const char* path = m_uploadPath.c_str();
    const int statResult = stat(path, &info);
    // errno is read straight after stat, before any logging call can overwrite it.
    const int statError = errno;
    // An existing directory is emptied and a missing one is created; anything else, such as a
    // regular file or a denied stat, is only logged and left alone.
    if (statResult == 0 && S_ISDIR(info.st_mode)) {
        s_walkLogger = m_logger.get();
        // FTW_PHYS walks symbolic links as links, so remove() deletes the link and not its target;
        // 4 is the most directory descriptors nftw keeps open at once.
        const int result = nftw(path, deleteFileCallback, 4, FTW_PHYS | FTW_DEPTH);
        // Cleared at once so that no later walk logs through a logger that stop() may release.
        s_walkLogger = nullptr;
        if (result != 0 && m_logger)
            m_logger->messageWarning("Failed to empty directory %s", path);
    } else if (statResult != 0 && statError == ENOENT) {
        // The 0777 mode is reduced by the process umask.
        if (mkdir(path, 0777) == 0) {
            if (m_logger)
                m_logger->messageInfo("Created directory %s", path);
        } else if (m_logger) {
            m_logger->messageWarning("Failed to create directory %s", path);
        }
    } else if (m_logger) {
        m_logger->messageWarning("Failed to access directory %s", path);
    }
}

void FileStoreImpl::stop()
{
    // With the logger gone, every later log call is skipped by its null check; storing keeps
    // working.
    m_logger.reset();
}

bool FileStoreImpl::configurationValid() const
{
    // Only the presence of the two keys is checked here; findFile checks that each table is an
    // object.
    return m_config.is_object() && m_config.contains("archives") && m_config.contains("files");
}

// An exact key wins over any pattern. Otherwise, pattern keys are tried in the object's key order,
// and the first whose expression finds a match anywhere in the name is taken. regex_search is
// unanchored, so a pattern needs ^ and $ to cover the whole name. Captured groups 1..n are
// appended lowercased, with an unmatched group as empty; for example, ^tokens_(\w+)\.json$ on
// tokens_FR.json appends "fr".
const nlohmann::json* FileStoreImpl::findFile(const nlohmann::json& entries, const std::string& name,
                                              std::vector<std::string>& groups) const
{
    // Refusing names with the prefix stops a name from selecting a pattern entry by its literal
    // key.
    if (!entries.is_object() || startsWith(name, kRegexPrefix))
        return nullptr;
    const auto exact = entries.find(name);
    if (exact != entries.end() && exact->is_object())
        return &*exact;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (!startsWith(it.key(), kRegexPrefix))
            continue;
        std::smatch match;
        try {
            const std::regex expression(it.key().substr(strlen(kRegexPrefix)), std::regex::ECMAScript);
            if (!std::regex_search(name, match, expression))
                continue;
        } catch (const std::regex_error&) {
            // A key whose expression does not compile is skipped, and later patterns still get
            // their chance.
            continue;
        }
        // A matched key whose value is not an object is passed over before any group is appended,
        // so groups only ever hold the returned entry's captures.
        if (!it->is_object())
            continue;
        // Group 0 is the whole match, so the captures start at 1.
        for (size_t i = 1; i < match.size(); ++i)
            groups.push_back(asciiLower(match[i].matched ? match[i].str() : std::string()));
        return &*it;
    }
    return nullptr;
}

// Looks the name up in both the files and archives tables; a name found in neither or in both is
// refused, so each accepted name has exactly one role. The captured groups of the table that
// matched travel with the entry, for language substitution in tokens files.
std::optional<FileStoreImpl::Match> FileStoreImpl::getFileJsonConfig(const std::string& name,
                                                                      const std::string& source)
{
    if (!configurationValid()) {
        if (m_logger)
            m_logger->messageError("Invalid branding configuration");
        return std::nullopt;
    }
    if (!m_uploadPathUsable)
        return std::nullopt;
    std::vector<std::string> fileGroups;
    std::vector<std::string> archiveGroups;
    // A name that would leave the upload directory is as unknown as any other.
    const bool safe = FileStore::isSafeRelativePath(name);
    // at() does not throw here because configurationValid has just confirmed both keys.
    const nlohmann::json* file = safe ? findFile(m_config.at("files"), name, fileGroups) : nullptr;
    const nlohmann::json* archive = safe ? findFile(m_config.at("archives"), name, archiveGroups) : nullptr;
    if (file == nullptr && archive == nullptr) {
        if (m_logger)
            m_logger->messageWarning("Unknown branding file %s from %s", name.c_str(), source.c_str());
        return std::nullopt;
    }
    if (file != nullptr && archive != nullptr) {
        if (m_logger)
            m_logger->messageError("Branding file %s appears as both file and archive", name.c_str());
        return std::nullopt;
    }
    Match match;
    match.isArchive = archive != nullptr;
    match.entry = match.isArchive ? archive : file;
    match.groups = match.isArchive ? std::move(archiveGroups) : std::move(fileGroups);
    return match;
}

bool FileStoreImpl::checkFileSize(const std::string& name, uint64_t size, const nlohmann::json& entry)
{
    uint64_t limit = kDefaultMaxSize;
    const auto it = entry.find("max_size");
    if (it != entry.end() && it->is_number_integer())
        limit = it->get<int64_t>() < 0 && !it->is_number_unsigned() ? 0 : it->get<uint64_t>();
    if (size <= limit)
        return true;
    if (m_logger)
        m_logger->messageWarning("Rejecting %s as too large (%zu bytes; max %zu bytes)", name.c_str(), size_t(size),
                                 size_t(limit));
    return false;
}

// Records an announcement and asks the sender for the bytes. Unknown or oversized names stop
// before any record is made. The buffer is sized to the announced size now, so getFileUpload can
// hand out a fixed region. A new digest during a running download replaces the record, so the
// sender it names becomes the only one accepted, checked against the newest digest.
void FileStoreImpl::fileNotified(const std::string& fileName, const std::string& sha256, uint64_t fileSize,
                                 const H2LProtocol::PeerId& sender)
{
    const std::optional<Match> match = getFileJsonConfig(fileName, guidText(sender));
    if (!match || !checkFileSize(fileName, fileSize, *match->entry))
        return;
    // operator[] creates the record the first time the name is announced.
    StoredFile& stored = m_storedFiles[fileName];
    if (stored.sha256Text == sha256)
        return; // stored already, or on its way
    std::array<uint8_t, 32> digest;
    // Nothing in the record has been changed yet, so a bad digest leaves any earlier version's
    // state as it was.
    if (!parseDigest(sha256, digest)) {
        if (m_logger)
            m_logger->messageWarning("%s: Rejecting from %G as invalid hash", fileName.c_str(), &sender);
        return;
    }
    if (stored.downloading) {
        if (m_logger)
            m_logger->messageWarning("%s: Notified of new version from %G while already downloading from %G",
                                     fileName.c_str(), &sender, &stored.source);
    } else if (m_logger) {
        m_logger->messageInfo("%s: Downloading new version with SHA256 hash %s... from %G", fileName.c_str(),
                              sha256.substr(0, 8).c_str(), &sender);
    }
    stored.sha256Text = sha256;
    stored.sha256 = digest;
    stored.size = fileSize;
    stored.source = sender;
    // Zero-filled to the announced size; checkFileSize above bounds this allocation by the entry's
    // limit.
    stored.data.assign(size_t(fileSize), 0);
    stored.downloading = true;
    if (modules.hollowgateConnection)
        modules.hollowgateConnection->requestFile(sender, fileName);
}

std::optional<FileStoreInterface::FileUploadBuffer> FileStoreImpl::getFileUpload(const std::string& fileName,
                                                                                 const H2LProtocol::PeerId& sender)
{
    const auto it = m_storedFiles.find(fileName);
    // Only the sender named in the current downloading record may fill the buffer.
    if (it == m_storedFiles.end() || !it->second.downloading || !zq_guids_equal(&it->second.source, &sender))
        return std::nullopt;
    // An empty file still needs a buffer that is not null to complete.
    static uint8_t s_empty = 0;
    FileUploadBuffer buffer;
    // The pointer stays valid until the record's data vector is moved, cleared or reassigned, as
    // fileNotified and fileUploadComplete do.
    buffer.data = it->second.data.empty() ? &s_empty : it->second.data.data();
    buffer.length = it->second.data.size();
    return buffer;
}

// Hands the received bytes to saveFileInternal with the announced digest, so bytes that differ
// from the announcement are refused.
void FileStoreImpl::fileUploadComplete(const std::string& fileName, const H2LProtocol::PeerId& sender)
{
    auto it = m_storedFiles.find(fileName);
    if (it == m_storedFiles.end() || !it->second.downloading || !zq_guids_equal(&it->second.source, &sender)) {
        if (m_logger)
            m_logger->messageWarning("%s: File upload complete from unexpected source %G", fileName.c_str(),
                                     &sender);
        return;
    }
    // Taken out of the record first: a refused save removes the record.
    const std::vector<uint8_t> bytes = std::move(it->second.data);
    const std::array<uint8_t, 32> expected = it->second.sha256;
    const bool saved = saveFileInternal(fileName, bytes, guidText(sender), &expected);
    // Looked up again because saveFileInternal may erase the record, for a name the configuration
    // refuses, which would leave the old iterator dangling.
    it = m_storedFiles.find(fileName);
    if (it == m_storedFiles.end())
        return;
    it->second.downloading = false;
    it->second.data.clear();
    // shrink_to_fit releases the buffer, which can be as large as the entry's size limit.
    it->second.data.shrink_to_fit();
    if (!saved)
        it->second.sha256Text.clear(); // the same announcement fetches it again
}

bool FileStoreImpl::saveFile(const std::string& name, const std::vector<uint8_t>& bytes)
{
    // No expected digest is given, so the digest is computed and stored, and a later announcement
    // of the same bytes with the same lowercase digest text is not downloaded again.
    return saveFileInternal(name, bytes, kLocalSource, nullptr);
}

// Refuses names that have no entry or are too large, dropping the record for downloads, and checks
// the digest when expected is given. It then dispatches by entry: an archive is extracted through
// file(), a "file" is written to its destination or name, and "tokens" are merged. An archive
// returns true once it opens, even when members were rejected.
bool FileStoreImpl::saveFileInternal(const std::string& name, const std::vector<uint8_t>& bytes,
                                     const std::string& source, const std::array<uint8_t, 32>* expected)
{
    const std::optional<Match> match = getFileJsonConfig(name, source);
    if (!match || !checkFileSize(name, bytes.size(), *match->entry)) {
        if (source != kLocalSource)
            m_storedFiles.erase(name);
        return false;
    }
    // For a download this is the record fileUploadComplete holds; for a local save it may be
    // created here.
    StoredFile& stored = m_storedFiles[name];
    std::array<uint8_t, 32> digest;
    SHA256(bytes.data(), bytes.size(), digest.data());
    // On a mismatch the record keeps the announced digest, and fileUploadComplete then clears its
    // text so the name is fetched again.
    if (expected != nullptr) {
        if (digest != *expected) {
            if (m_logger)
                m_logger->messageWarning("Bad SHA256 hash %02x%02x%02x%02x... on %s from %s", digest[0], digest[1],
                                         digest[2], digest[3], name.c_str(), source.c_str());
            return false;
        }
    } else {
        stored.sha256 = digest;
        stored.sha256Text = digestText(digest);
    }

    if (match->isArchive) {
        // fromMemory takes a 32-bit length, so larger inputs are treated as invalid instead of
        // being truncated.
        ZqArchive::Archive* archive = bytes.size() <= UINT32_MAX
                                          ? ZqArchive::Archive::fromMemory(bytes.data(), uint32_t(bytes.size()))
                                          : nullptr;
        if (archive == nullptr) {
            if (m_logger)
                m_logger->messageError("Invalid archive format on %s from %s", name.c_str(), source.c_str());
            return false;
        }
        // The counters and entry table are set up for file(), which extract calls for each member;
        // clearing m_currentArchive afterwards makes any stray file() call return at once.
        m_filesExtracted = 0;
        m_filesRejected = 0;
        m_currentArchive = match->entry;
        const uint32_t entries = archive->extract(this);
        m_currentArchive = nullptr;
        if (m_logger)
            m_logger->messageInfo("Extracted %u (rejected %u) of %u files from %s from %s", m_filesExtracted,
                                  m_filesRejected, entries, name.c_str(), source.c_str());
        archive->destroy();
        return true;
    }

    const nlohmann::json& entry = *match->entry;
    const std::string type = typeOf(entry);
    if (type == "file") {
        // Without a destination the file keeps its own name.
        const std::string destination = stringMember(entry, "destination").value_or(name);
        const std::string path = m_uploadPath + "/" + destination;
        // The destination is checked separately because it comes from the configuration, not from
        // the name checked in getFileJsonConfig.
        if (FileStore::isSafeRelativePath(destination) &&
            FileStore::writeFileBelow(m_uploadPath, destination, bytes.data(), bytes.size(), false) ==
                FileStore::WriteResult::Written) {
            if (m_logger)
                m_logger->messageInfo("Saved file to %s", path.c_str());
            return true;
        }
        if (m_logger)
            m_logger->messageError("Failed to save file to %s", path.c_str());
        return false;
    }
    if (type == "tokens") {
        const bool loaded = handleTokensOverrideFile(bytes, entry, match->groups);
        if (m_logger)
            m_logger->messageInfo(loaded ? "Successfully loaded tokens from %s" : "Failed to load tokens from %s",
                                  name.c_str());
        return loaded;
    }
    if (m_logger)
        m_logger->messageWarning("Unknown file type for %s", name.c_str());
    return false;
}

// Called by the archive for each member during extract. A member is matched against the archive
// entry's own table, not the top-level files table, and each outcome adds one to either
// m_filesExtracted or m_filesRejected, which saveFileInternal reports afterwards.
void FileStoreImpl::file(const ZqArchive::ArchiveFile* member)
{
    if (m_currentArchive == nullptr)
        return;
    const std::string path = member->getPathName();
    std::vector<std::string> groups;
    // Links, directories and paths that would leave the upload directory are unknown.
    const nlohmann::json* entry = member->isRegularFile() && FileStore::isSafeRelativePath(path)
                                      ? findFile(*m_currentArchive, path, groups)
                                      : nullptr;
    if (entry == nullptr) {
        if (m_logger)
            m_logger->messageWarning("Unknown file %s", path.c_str());
        ++m_filesRejected;
        return;
    }
    const int64_t size = member->getFileSize();
    // A negative size reported by the archive counts as a rejection.
    if (size < 0 || !checkFileSize(path, uint64_t(size), *entry)) {
        ++m_filesRejected;
        return;
    }
    std::vector<uint8_t> bytes(size_t(size), 0);
    // getFileData takes a 32-bit length; an empty member needs no read and is written as an empty
    // file.
    if (size > 0 && (size > int64_t(UINT32_MAX) || !member->getFileData(bytes.data(), uint32_t(size)))) {
        if (m_logger)
            m_logger->messageError("  Failed to save %s to %s", path.c_str(), m_uploadPath.c_str());
        ++m_filesRejected;
        return;
    }

    const std::string type = typeOf(*entry);
    if (type == "file") {
        const std::string destination = stringMember(*entry, "destination").value_or(path);
        const std::string fullPath = m_uploadPath + "/" + destination;
        if (FileStore::isSafeRelativePath(destination) &&
            FileStore::writeFileBelow(m_uploadPath, destination, bytes.data(), bytes.size(), true) ==
                FileStore::WriteResult::Written) {
            if (m_logger)
                m_logger->messageInfo("  Successfully saved %s to %s", path.c_str(), fullPath.c_str());
            ++m_filesExtracted;
        } else {
            if (m_logger)
                m_logger->messageError("  Failed to save %s to %s", path.c_str(), fullPath.c_str());
            ++m_filesRejected;
        }
        return;
    }
    if (type == "tokens") {
        if (handleTokensOverrideFile(bytes, *entry, groups)) {
            if (m_logger)
                m_logger->messageInfo("  Successfully loaded tokens from %s", path.c_str());
            ++m_filesExtracted;
        } else {
            if (m_logger)
                m_logger->messageInfo("  Failed to load tokens from %s", path.c_str());
            ++m_filesRejected;
        }
        return;
    }
    if (m_logger)
        m_logger->messageError("  Unknown file type for %s", path.c_str());
    ++m_filesRejected;
}

// Builds the language from the entry's language pattern, checks it and the destination, parses the
// bytes as JSON, merges each allowed string into m_tokens[language], then rewrites that language's
// whole strings file. For example, pattern "\1" with groups {"fr"} gives "fr". A disallowed token
// is skipped with a warning, but a non-string value for an allowed token ends the call with false,
// and tokens merged before it stay in memory unwritten.
bool FileStoreImpl::handleTokensOverrideFile(const std::vector<uint8_t>& bytes, const nlohmann::json& entry,
                                             const std::vector<std::string>& groups)
{
    // The language, with "\N" replaced by captured group N.
    const std::string pattern = stringMember(entry, "language").value_or("");
    std::string language;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '\\') {
            language.push_back(pattern[i]);
            continue;
        }
        // A trailing backslash reads as '\0' and so fails the digit check below.
        const char id = i + 1 < pattern.size() ? pattern[i + 1] : '\0';
        if (id < '1' || id > '9') {
            if (m_logger)
                m_logger->messageError("Invalid capture group id %c", id);
            return false;
        }
        // Only one digit is read, so "\12" means group 1 followed by a literal 2.
        const unsigned number = unsigned(id - '0');
        if (number > groups.size()) {
            if (m_logger)
                m_logger->messageError("Capture group id %u exceeds number of groups %u", number,
                                       unsigned(groups.size()));
            return false;
        }
        language += groups[number - 1];
        ++i;
    }
    // The language names a file in the destination directory, never a path.
    if (language.find('/') != std::string::npos || language.find('\0') != std::string::npos ||
        language == "." || language == "..") {
        if (m_logger)
            m_logger->messageWarning("Unknown file %s", language.c_str());
        return false;
    }
    // A destination of "/" means the upload directory itself, which saveTokensFile handles.
    std::string destination = stringMember(entry, "destination").value_or("/");
    if (destination != "/" && !FileStore::isSafeRelativePath(destination)) {
        if (m_logger)
            m_logger->messageWarning("Unknown file %s", destination.c_str());
        return false;
    }

    bool allowAll = false;
    std::vector<std::string> allowed;
    const auto tokens = entry.find("tokens");
    if (tokens != entry.end()) {
        // A single value is wrapped into a one-element list, so "tokens": "*" allows every token;
        // with no tokens member the list stays empty and every token is rejected.
        const nlohmann::json list = tokens->is_array() ? *tokens : nlohmann::json::array({*tokens});
        for (const nlohmann::json& name : list) {
            // A non-string in the list refuses the whole file before anything is parsed or merged.
            if (!name.is_string())
                return false;
            allowed.push_back(name.get<std::string>());
            allowAll = allowAll || allowed.back() == "*";
        }
    }

    // Created on first use, so even bytes that fail to parse leave an empty map for this language.
    std::map<std::string, std::string>& strings = m_tokens[language];
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::exception&) {
        return false;
    }
    // A JSON scalar merges nothing but still rewrites the file. Array elements are named by their
    // index, so the second element is token "1".
    if (parsed.is_object() || parsed.is_array()) {
        size_t index = 0;
        for (auto it = parsed.begin(); it != parsed.end(); ++it, ++index) {
            const std::string name = parsed.is_object() ? it.key() : std::to_string(index);
            if (!allowAll && std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
                if (m_logger)
                    m_logger->messageWarning("Rejected token override for token %s", name.c_str());
                continue;
            }
            if (!it->is_string())
                return false;
            strings[name] = it->get<std::string>();
        }
    }
    return saveTokensFile(language, destination);
}

bool FileStoreImpl::saveTokensFile(const std::string& language, const std::string& destination)
{
    // An empty language writes strings.json; for example, language "fr" with destination "lang"
    // writes lang/fr.json.
    const std::string fileName = (language.empty() ? std::string("strings") : language) + ".json";
    const std::string relative = destination == "/" ? fileName : destination + "/" + fileName;
    // The file is rebuilt from every token merged so far for this language, not only those in the
    // current upload.
    const std::string content = FileStore::formatStringsFile(m_tokens[language]);
    switch (FileStore::writeFileBelow(m_uploadPath, relative, reinterpret_cast<const uint8_t*>(content.data()),
                                      content.size(), true)) {
    case FileStore::WriteResult::Written:
        if (m_logger)
            m_logger->messageInfo("Saved token file");
        return true;
    case FileStore::WriteResult::DirectoryFailed:
        return false;
    case FileStore::WriteResult::OpenFailed:
        if (m_logger)
            m_logger->messageError("Failed to open token file for writing");
        return false;
    case FileStore::WriteResult::WriteFailed:
        if (m_logger)
            m_logger->messageError("Failed to write token file");
        return false;
    }
    return false;
}

std::unique_ptr<FileStoreInterface> createFileStore(const std::string& uploadPath,
                                                    nlohmann::json brandingConfiguration)
{
    return std::make_unique<FileStoreImpl>(uploadPath, std::move(brandingConfiguration));
}

} // namespace Client::Backend
