#pragma once
// Client of the credential cache daemon: fetches the whole image of the
// management-shell users and password policy as a property tree.

#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <cstddef>
#include <boost/optional.hpp>
#include <string>

class PamCacheClient {
public:
    // How the daemon is reached. The defaults are the appliance's; another
    // socket (a test daemon) can be named explicitly.
    struct Options {
        std::string socket_path = "/var/yrk/domain/credcache/credcache";
        // Bound on each of connect, write and read: a stuck daemon must not
        // hang a login forever.
        std::chrono::milliseconds timeout{5000};
        // Largest reply accepted; a larger announced length is refused before
        // anything is allocated.
        std::size_t max_reply_length = 16u * 1024u * 1024u;
    };

    PamCacheClient() = default;
    explicit PamCacheClient(Options options) : options_(std::move(options)) {}

    // The image when it was fetched and read, nothing otherwise. Never raises;
    // failures are written to the system log. Also keeps the image in cache_.
    boost::optional<boost::property_tree::ptree> get_cache_contents();

private:
    boost::property_tree::ptree cache_;
    Options options_;
};
