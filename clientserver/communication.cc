#include "clientserver/communication.h"

NxCommunication::~NxCommunication() = default;
