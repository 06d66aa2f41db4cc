// The connection the gateway makes for each accepted conference server.
#pragma once

#include "protocols/h2l/h2l_con_base/h2l_connection_base.h"

namespace H2LProtocol::Lanthorne
{
class Connection : public ConnectionBase
{
public:
    using ConnectionBase::ConnectionBase;
    ~Connection() override;
};
} // namespace H2LProtocol::Lanthorne
