// What initialise keeps for the reader and the writer.
#pragma once

class LoggingInterface;
class MemoryAllocator;

namespace ZqArchive {

MemoryAllocator* moduleAllocator();
LoggingInterface* moduleLogger();

} // namespace ZqArchive
