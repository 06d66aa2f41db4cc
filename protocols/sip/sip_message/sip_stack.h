#pragma once
// What the message and body parsers need of the SIP stack: its logger. The
// stack core builds on this class; a parser given no stack prints instead.

class LoggingInterface;

namespace Sip
{

class SipStack
{
public:
    explicit SipStack(LoggingInterface* logger) : m_logger(logger) {}
    virtual ~SipStack() = default;
    SipStack(const SipStack&) = delete;
    SipStack& operator=(const SipStack&) = delete;

    LoggingInterface* getLoggingInterface() const { return m_logger; }

protected:
    LoggingInterface* m_logger;
};

// The stack's logger, or null without a stack.
inline LoggingInterface* stackLogger(const SipStack* stack)
{
    return stack ? stack->getLoggingInterface() : nullptr;
}

} // namespace Sip
