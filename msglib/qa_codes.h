// Result codes of the message library. They are the transport's numbers, so
// a program that also includes the system's error header sees the same names
// with the same values (each is defined only where it is not yet).
#pragma once

#define QA_OK 0

#ifndef ERR_NXC_INACTIVE
#define ERR_NXC_INACTIVE (-2501)              // operation not provided by this socket
#endif
#ifndef ERR_NXC_DISCONNECT
#define ERR_NXC_DISCONNECT (-2506)            // the partner is gone
#endif
#ifndef ERR_NXC_TIMEOUT
#define ERR_NXC_TIMEOUT (-2510)               // nothing happened in time
#endif
#ifndef ERR_NXC_NOCONNECTION
#define ERR_NXC_NOCONNECTION (-2511)          // network unreachable, or no partner address
#endif
#ifndef ERR_NXC_HOSTNAME
#define ERR_NXC_HOSTNAME (-2512)              // host name does not resolve
#endif
#ifndef ERR_NXC_SERVICE
#define ERR_NXC_SERVICE (-2513)               // service name does not resolve
#endif
#ifndef ERR_NXC_NO_MORE_SOCKETS
#define ERR_NXC_NO_MORE_SOCKETS (-2520)       // descriptor table full
#endif
#ifndef ERR_NXC_SOCK_NOT_VALID
#define ERR_NXC_SOCK_NOT_VALID (-2521)        // descriptor not usable
#endif
#ifndef ERR_NXC_PROTOCOL_UNAVAILABLE
#define ERR_NXC_PROTOCOL_UNAVAILABLE (-2522)  // unknown protocol name
#endif
#ifndef ERR_NXC_NO_PARTNER
#define ERR_NXC_NO_PARTNER (-2523)            // nothing listens there
#endif
#ifndef ERR_NXC_UNKNOWN_ERROR
#define ERR_NXC_UNKNOWN_ERROR (-2524)         // any other system error
#endif
#ifndef ERR_NXC_WOULD_BLOCK
#define ERR_NXC_WOULD_BLOCK (-2525)           // nothing to read or write in time
#endif
#ifndef ERR_NXC_INTERRUPTED
#define ERR_NXC_INTERRUPTED (-2526)           // interrupted system call
#endif
#ifndef ERR_NXC_MODE_UNAVAILABLE
#define ERR_NXC_MODE_UNAVAILABLE (-2527)      // blocking mode cannot be switched
#endif
#ifndef ERR_NXC_ADDRESS_INVALID
#define ERR_NXC_ADDRESS_INVALID (-2528)       // address not usable
#endif
#ifndef ERR_NXC_MESSAGE_TOO_LARGE
#define ERR_NXC_MESSAGE_TOO_LARGE (-2529)     // message does not fit its length field
#endif
#ifndef ERR_NXC_INVALID_PARAM
#define ERR_NXC_INVALID_PARAM (-2530)         // null or out-of-range argument
#endif
#ifndef ERR_NXC_NO_ADVERTISING
#define ERR_NXC_NO_ADVERTISING (-2531)        // the protocol advertises no services
#endif
#ifndef ERR_NXC_ADDRESS_IN_USE
#define ERR_NXC_ADDRESS_IN_USE (-2532)        // port held by another socket
#endif
#ifndef ERR_NX_MEMORY
#define ERR_NX_MEMORY (-2030)                 // no memory
#endif
#ifndef ERR_NX_NOT_IMPL
#define ERR_NX_NOT_IMPL (-2999)               // not provided
#endif

// The data received did not start with the message header; the header
// record tells whether it looked like XML.
#define ERR_QA_NO_HEADER (-8804)

// Public classes and functions of the library.
#define QA_EXPORT __attribute__((visibility("default")))
