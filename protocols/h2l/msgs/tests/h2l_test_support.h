// Helpers shared by the H2L message tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocols/h2l/msgs/h2l_exceptions.h"
#include "protocols/h2l/msgs/msg_tlv.h"

namespace h2l_test
{
using H2LProtocol::Messages::ByteVector;

// "00 01 0a" -> bytes.
ByteVector hex(const std::string& text);
std::string toHex(const ByteVector& bytes);

// One child TLV: tag, length, value.
ByteVector child(uint16_t tag, const ByteVector& value);
ByteVector child(uint16_t tag, const std::string& value);
ByteVector concat(std::initializer_list<ByteVector> parts);

ByteVector serialise(const H2LProtocol::Messages::TLV& message);

// Runs `action` and returns the text of the H2L exception of type E it
// throws; fails the test when it throws nothing or something else.
template <typename E>
std::string thrownText(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const E& e)
    {
        return e.what();
    }
    catch (const std::exception& e)
    {
        ADD_FAILURE() << "unexpected exception: " << e.what();
        return {};
    }
    ADD_FAILURE() << "no exception";
    return {};
}

ZqGuid guidFromText(const char* text);
} // namespace h2l_test
