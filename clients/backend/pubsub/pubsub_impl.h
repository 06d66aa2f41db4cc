// The publish-subscribe relay; it holds nothing until the relay is built.
#pragma once

#include "clients/backend/modules/backend_modules.h"

namespace Client::Backend {

namespace Pubsub {

class PubsubImpl : public PubsubInterface
{
public:
    void start() override {}
    void stop() override {}
    std::string getDebug() override { return "{}"; }
    void pubsubConfigureReceived(const ZqGuid&, const ZqGuid&, const std::string&, bool) override {}
    void pubsubItemReceived(const ZqGuid&, const ZqGuid&, const std::string&, const std::string&,
                            std::string&&) override
    {
    }
    void pubsubItemDeleted(const ZqGuid&, const ZqGuid&, const std::string&, const std::string&) override {}
    void hollowgateDisconnected(const ZqGuid&) override {}
};

} // namespace Pubsub

std::unique_ptr<PubsubInterface> createPubsub();

} // namespace Client::Backend
