#include "clients/backend/pubsub/pubsub_impl.h"

namespace Client::Backend {

std::unique_ptr<PubsubInterface> createPubsub()
{
    return std::make_unique<Pubsub::PubsubImpl>();
}

} // namespace Client::Backend
