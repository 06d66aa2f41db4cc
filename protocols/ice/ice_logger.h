#pragma once
// The logger of every ICE, STUN and TURN line; null keeps them silent.

class LoggingInterface;

extern LoggingInterface* ice_logger;
