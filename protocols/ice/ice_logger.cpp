/*
 * Defines the one logger pointer shared by ICE, STUN and TURN code; it starts as null.
 */
#include "protocols/ice/ice_logger.h"

LoggingInterface* ice_logger = nullptr;
