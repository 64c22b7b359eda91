/*
 * Gives the socket error codes their fixed numbers and declares the calls that translate them to
 * and from errno and hold the thread's last error. The translation tables are built from these
 * constants at compile time, indexed by the distance from WSABASEERR. Codes up to WSAEREFUSED fall
 * inside the reverse table; the higher ones have names here but lead to no errno.
 */
#pragma once

namespace platform
{
// Socket-library error codes, with the numbers that clients of the Windows build know.
inline constexpr int WSABASEERR = 10000;
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
// The control connection also sets this itself when the access policy forbids a destination, so
// the refusal follows the same path as a failed connect.
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
// EWOULDBLOCK, EAGAIN and EINPROGRESS all become this code. The way back gives EWOULDBLOCK, so a
// pending connect cannot be told apart after a round trip.
inline constexpr int WSAEWOULDBLOCK = 10035;
// WinsockFromErrno does not give this for EINPROGRESS, yet ErrnoFromWinsock turns it back into
// EINPROGRESS.
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
// Stands for both ECONNRESET and EPIPE; translating back gives ECONNRESET.
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETOOMANYREFS = 10059;
inline constexpr int WSAETIMEDOUT = 10060;
// Also set by the control connection when the destination is one of the relay's own listeners.
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
// Has no errno in the pair list, unlike its neighbours, so ErrnoFromWinsock gives 0.
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSAEREMOTE = 10071;
// From here to WSAEREFUSED, WSAECANCELLED is the one code with an errno.
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAEDISCON = 10101;
inline constexpr int WSAENOMORE = 10102;
// Pairs with ECANCELED. WSA_E_CANCELLED is a different number without an errno, so the two are not
// interchangeable in a translation.
inline constexpr int WSAECANCELLED = 10103;
inline constexpr int WSAEINVALIDPROCTABLE = 10104;
inline constexpr int WSAEINVALIDPROVIDER = 10105;
inline constexpr int WSAEPROVIDERFAILEDINIT = 10106;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSASERVICE_NOT_FOUND = 10108;
inline constexpr int WSATYPE_NOT_FOUND = 10109;
inline constexpr int WSA_E_NO_MORE = 10110;
inline constexpr int WSA_E_CANCELLED = 10111;
// Sets the size of the reverse table. A pair with a higher code needs this bound moved too, or the
// table no longer compiles.
inline constexpr int WSAEREFUSED = 10112;
// The codes from here on lie past the reverse table: 11001 is 1001 above the base, beyond its 113
// slots, so ErrnoFromWinsock gives 0.
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;
inline constexpr int WSA_QOS_RECEIVERS = 11005;
inline constexpr int WSA_QOS_SENDERS = 11006;
inline constexpr int WSA_QOS_NO_SENDERS = 11007;
inline constexpr int WSA_QOS_NO_RECEIVERS = 11008;
inline constexpr int WSA_QOS_REQUEST_CONFIRMED = 11009;
inline constexpr int WSA_QOS_ADMISSION_FAILURE = 11010;
inline constexpr int WSA_QOS_POLICY_FAILURE = 11011;
inline constexpr int WSA_QOS_BAD_STYLE = 11012;
inline constexpr int WSA_QOS_BAD_OBJECT = 11013;
inline constexpr int WSA_QOS_TRAFFIC_CTRL_ERROR = 11014;
inline constexpr int WSA_QOS_GENERIC_ERROR = 11015;
inline constexpr int WSA_QOS_ESERVICETYPE = 11016;
inline constexpr int WSA_QOS_EFLOWSPEC = 11017;
inline constexpr int WSA_QOS_EPROVSPECBUF = 11018;
inline constexpr int WSA_QOS_EFILTERSTYLE = 11019;
inline constexpr int WSA_QOS_EFILTERTYPE = 11020;
inline constexpr int WSA_QOS_EFILTERCOUNT = 11021;
inline constexpr int WSA_QOS_EOBJLENGTH = 11022;
inline constexpr int WSA_QOS_EFLOWCOUNT = 11023;
inline constexpr int WSA_QOS_EUNKOWNPSOBJ = 11024;
inline constexpr int WSA_QOS_EPOLICYOBJ = 11025;
inline constexpr int WSA_QOS_EFLOWDESC = 11026;
inline constexpr int WSA_QOS_EPSFLOWSPEC = 11027;
inline constexpr int WSA_QOS_EPSFILTERSPEC = 11028;
inline constexpr int WSA_QOS_ESDMODEOBJ = 11029;
inline constexpr int WSA_QOS_ESHAPERATEOBJ = 11030;
inline constexpr int WSA_QOS_RESERVED_PETYPE = 11031;

// The socket-library code for an errno value; an errno without a counterpart (and 0) is
// returned unchanged.
int WinsockFromErrno(int err);

// The errno value a socket-library code stands for; a code below WSABASEERR is an errno
// passed through and is returned as is; 0 when the code stands for no errno.
int ErrnoFromWinsock(int code);

// The calling thread's last socket error.
int WSAGetLastError();

// Sets the calling thread's last socket error.
void WSASetLastError(int code);
} // namespace platform
