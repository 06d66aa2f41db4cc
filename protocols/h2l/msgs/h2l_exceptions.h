// Everything the H2L library throws: one family, each carrying only a text.
#pragma once

#include <stdexcept>

namespace H2LExceptions
{
class Exception : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Faults in a message's content or encoding.
class MessageException : public Exception
{
public:
    using Exception::Exception;
};

class MalformedMessage : public MessageException
{
public:
    using MessageException::MessageException;
};

class LengthExceeded : public MessageException
{
public:
    using MessageException::MessageException;
};

class IllegalCharacters : public MessageException
{
public:
    using MessageException::MessageException;
};

class NotEnoughData : public MessageException
{
public:
    using MessageException::MessageException;
};

class InvalidRootTLV : public MessageException
{
public:
    using MessageException::MessageException;
};

// Faults of the connection and service layers.
class ProtocolException : public Exception
{
public:
    using Exception::Exception;
};

class PeerNotFound : public ProtocolException
{
public:
    using ProtocolException::ProtocolException;
};

class SendFailure : public ProtocolException
{
public:
    using ProtocolException::ProtocolException;
};

class PeerChooserException : public ProtocolException
{
public:
    using ProtocolException::ProtocolException;
};
} // namespace H2LExceptions
