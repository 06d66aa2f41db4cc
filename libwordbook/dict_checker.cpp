/*
 * Checks a word against the dictionary service with one blocking request and reply, over a
 * GenericConnection specialised for the dict Request and Reply messages and std::runtime_error.
 * The connection opens in the constructor, so a constructed DictChecker is already connected and
 * its checks run in turn on that one stream.
 */
#include "libwordbook/dict_checker.h"

#include "libwordbook/dict.pb.h"
#include "libwordbook/protobuf_client.h"

#include <google/protobuf/stubs/common.h>

#include <stdexcept>

namespace dict {

namespace {
constexpr int kDictPort = 2628;
constexpr const char* kDefaultAddress = "/tmp/dictd";
} // namespace

class DictChecker::Connection : public zq::GenericConnection<Request, Reply, std::runtime_error> {
public:
    explicit Connection(const std::string& address)
        : zq::GenericConnection<Request, Reply, std::runtime_error>(address, kDictPort)
    {
    }
};

DictChecker::DictChecker() : DictChecker(std::string(kDefaultAddress)) {}

DictChecker::DictChecker(const std::string& address) : conn_(std::make_unique<Connection>(address))
{
    // Aborts when the linked protobuf runtime is incompatible with the headers the messages were
    // generated against.
    GOOGLE_PROTOBUF_VERIFY_VERSION;
}

DictChecker::~DictChecker() = default;

bool DictChecker::check(const char* word)
{
    if (word == nullptr) {
        throw std::runtime_error("null word");
    }
    Request request;
    request.set_word(word);
    conn_->send(request);
    Reply reply;
    conn_->recv(reply);
    return reply.ok();
}

} // namespace dict
