// Error texts for log messages: the symbolic name and a description.
#include <cstddef>

#include "net/network/network.h"

// Turns an error number into fixed text for log messages, pairing the symbolic name with a
// description. The table is indexed by the error number itself, so entry n is the text for errno
// value n as Linux numbers them, up to 129. The unnamed numbers 41 and 58 hold an "Unknown error"
// text instead. The array is file-local and read only by wsa_strerror, which returns pointers into
// it, so every result lives in static storage for the whole run and needs no freeing.
static const char *const error_texts[] = {
    "",  // 0
    "EPERM: Operation not permitted",  // 1
    "ENOENT: No such file or directory",  // 2
    "ESRCH: No such process",  // 3
    "EINTR: Interrupted function call .",  // 4
    "EIO: Input/output error",  // 5
    "ENXIO: No such device or address",  // 6
    "E2BIG: Argument list too long",  // 7
    "ENOEXEC: Exec format error",  // 8
    "EBADF: Bad file descriptor",  // 9
    "ECHILD: No child processes",  // 10
    "EAGAIN: Resource temporarily unavailable",  // 11
    "ENOMEM: Cannot allocate memory",  // 12
    "EACCES: Permission denied",  // 13
    "EFAULT: Bad address",  // 14
    "ENOTBLK: Block device required",  // 15
    "EBUSY: Device or resource busy",  // 16
    "EEXIST: File exists",  // 17
    "EXDEV: Invalid cross-device link",  // 18
    "ENODEV: No such device",  // 19
    "ENOTDIR: Not a directory",  // 20
    "EISDIR: Is a directory",  // 21
    "EINVAL: Invalid argument",  // 22
    "ENFILE: Too many open files in system",  // 23
    "EMFILE: Too many open files",  // 24
    "ENOTTY: Inappropriate ioctl for device",  // 25
    "ETXTBSY: Text file busy",  // 26
    "EFBIG: File too large",  // 27
    "ENOSPC: No space left on device",  // 28
    "ESPIPE: Illegal seek",  // 29
    "EROFS: Read-only file system",  // 30
    "EMLINK: Too many links",  // 31
    "EPIPE: Broken pipe",  // 32
    "EDOM: Numerical argument out of domain",  // 33
    "ERANGE: Numerical result out of range",  // 34
    "EDEADLOCK: Resource deadlock avoided",  // 35
    "ENAMETOOLONG: File name too long",  // 36
    "ENOLCK: No locks available",  // 37
    "ENOSYS: Function not implemented",  // 38
    "ENOTEMPTY: Directory not empty",  // 39
    "ELOOP: Too many levels of symbolic links",  // 40
    "None: Unknown error 41",  // 41
    "ENOMSG: No message of desired type",  // 42
    "EIDRM: Identifier removed",  // 43
    "ECHRNG: Channel number out of range",  // 44
    "EL2NSYNC: Level 2 not synchronized",  // 45
    "EL3HLT: Level 3 halted",  // 46
    "EL3RST: Level 3 reset",  // 47
    "ELNRNG: Link number out of range",  // 48
    "EUNATCH: Protocol driver not attached",  // 49
    "ENOCSI: No CSI structure available",  // 50
    "EL2HLT: Level 2 halted",  // 51
    "EBADE: Invalid exchange",  // 52
    "EBADR: Invalid request descriptor",  // 53
    "EXFULL: Exchange full",  // 54
    "ENOANO: No anode",  // 55
    "EBADRQC: Invalid request code",  // 56
    "EBADSLT: Invalid slot",  // 57
    "None: Unknown error 58",  // 58
    "EBFONT: Bad font file format",  // 59
    "ENOSTR: Device not a stream",  // 60
    "ENODATA: No data available",  // 61
    "ETIME: Timer expired",  // 62
    "ENOSR: Out of streams resources",  // 63
    "ENONET: Machine is not on the network",  // 64
    "ENOPKG: Package not installed",  // 65
    "EREMOTE: Object is remote",  // 66
    "ENOLINK: Link has been severed",  // 67
    "EADV: Advertise error",  // 68
    "ESRMNT: Srmount error",  // 69
    "ECOMM: Communication error on send",  // 70
    "EPROTO: Protocol error",  // 71
    "EMULTIHOP: Multihop attempted",  // 72
    "EDOTDOT: RFS specific error",  // 73
    "EBADMSG: Bad message",  // 74
    "EOVERFLOW: Value too large for defined data type",  // 75
    "ENOTUNIQ: Name not unique on network",  // 76
    "EBADFD: File descriptor in bad state",  // 77
    "EREMCHG: Remote address changed",  // 78
    "ELIBACC: Can not access a needed shared library",  // 79
    "ELIBBAD: Accessing a corrupted shared library",  // 80
    "ELIBSCN: .lib section in a.out corrupted",  // 81
    "ELIBMAX: Attempting to link in too many shared libraries",  // 82
    "ELIBEXEC: Cannot exec a shared library directly",  // 83
    "EILSEQ: Invalid or incomplete multibyte or wide character",  // 84
    "ERESTART: Interrupted system call should be restarted",  // 85
    "ESTRPIPE: Streams pipe error",  // 86
    "EUSERS: Too many users",  // 87
    "ENOTSOCK: Socket operation on non-socket",  // 88
    "EDESTADDRREQ: Destination address required",  // 89
    "EMSGSIZE: Message too long",  // 90
    "EPROTOTYPE: Protocol wrong type for socket",  // 91
    "ENOPROTOOPT: Protocol not available",  // 92
    "EPROTONOSUPPORT: Protocol not supported",  // 93
    "ESOCKTNOSUPPORT: Socket type not supported",  // 94
    "EOPNOTSUPP: Operation not supported",  // 95
    "EPFNOSUPPORT: Protocol family not supported",  // 96
    "EAFNOSUPPORT: Address family not supported by protocol",  // 97
    "EADDRINUSE: Address already in use",  // 98
    "EADDRNOTAVAIL: Cannot assign requested address",  // 99
    "ENETDOWN: Network is down",  // 100
    "ENETUNREACH: Network is unreachable",  // 101
    "ENETRESET: Network dropped connection on reset",  // 102
    "ECONNABORTED: Software caused connection abort",  // 103
    "ECONNRESET: Connection reset",  // 104
    "ENOBUFS: No buffer space available",  // 105
    "EISCONN: Transport endpoint is already connected",  // 106
    "ENOTCONN: Transport endpoint is not connected",  // 107
    "ESHUTDOWN: Cannot send after transport endpoint shutdown",  // 108
    "ETOOMANYREFS: Too many references: cannot splice",  // 109
    "ETIMEDOUT: Connection timed out",  // 110
    "ECONNREFUSED: Connection refused",  // 111
    "EHOSTDOWN: Host is down",  // 112
    "EHOSTUNREACH: No route to host",  // 113
    "EALREADY: Operation already in progress",  // 114
    "EINPROGRESS: Operation now in progress",  // 115
    "ESTALE: Stale file handle",  // 116
    "EUCLEAN: Structure needs cleaning",  // 117
    "ENOTNAM: Not a XENIX named type file",  // 118
    "ENAVAIL: No XENIX semaphores available",  // 119
    "EISNAM: Is a named type file",  // 120
    "EREMOTEIO: Remote I/O error",  // 121
    "EDQUOT: Disk quota exceeded",  // 122
    "ENOMEDIUM: No medium found",  // 123
    "EMEDIUMTYPE: Wrong medium type",  // 124
    "ECANCELED: Operation canceled",  // 125
    "ENOKEY: Required key not available",  // 126
    "EKEYEXPIRED: Key has expired",  // 127
    "EKEYREVOKED: Key has been revoked",  // 128
    "EKEYREJECTED: Key was rejected by service",  // 129
};

// Finds the text by direct indexing rather than a search, so each call costs the same whatever the
// number. The result is either one of the table's static strings or a fixed literal. It therefore
// stays valid after later calls and can be handed straight to a log line without copying.
const char *wsa_strerror(int error) {
  // The count comes from the array itself (130 entries, 0 to 129), so adding entries widens the
  // accepted range with no other change. Testing error >= 0 first keeps a negative number away
  // from the unsigned cast. For example, 111 returns the ECONNREFUSED text, 104 the ECONNRESET
  // one, and 130 falls through to the line below.
  if (error >= 0 && static_cast<size_t>(error) < sizeof error_texts / sizeof error_texts[0]) return error_texts[error];
  // Every number outside the table, whether negative or above 129, gets this same literal.
  return "OK";
}
