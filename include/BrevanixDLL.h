/*
 * BrevanixDLL.h - the host interface of BrevanixDLL.dll.
 *
 * BrevanixDLL.dll acquires live biosignal data from one amplifier of the
 * Telvar family through the maker's SDK. A host needs this header and either
 * the import library BrevanixDLL.lib (link time) or LoadLibrary and
 * GetProcAddress with the PFN_ types below (run time). On Linux the same
 * interface is libBrevanixDLL.so.
 *
 * Placement: put Corvanta_SDK.dll beside BrevanixDLL.dll. The library loads
 * the SDK when it is itself loaded, from its own folder first, then from the
 * system's safe set (the host program's folder, the system folder); never
 * from the current directory or PATH. Without the SDK every control
 * function returns BRX_STATUS_SDK_NOT_LOADED.
 *
 * Log: the library traces every operation to LogFile_Dbg.txt in the working
 * directory the host had when it loaded the library; the file is emptied at
 * each load.
 *
 * Order of calls, from the host's threads (calls from several threads at
 * once are taken one after the other; a call waits while another runs,
 * also while the selection dialog is open). A call made on a thread that is
 * already inside a call of the library - a message handler that the
 * selection dialog's modal loop runs on the host's thread during
 * InitGenericDevice, a WM_TIMER or WM_PAINT say - never waits:
 * GetDeviceInfo and GetChannelInfo answer from the records as they stand
 * (what the Init under way has not yet replaced), and InitGenericDevice,
 * StartGenericDevice and StopGenericDevice return BRX_STATUS_FAILED at
 * once, do nothing and log why. A process that ends while acquiring (returns
 * from main, ExitProcess, exit) ends: the library then waits for nothing.
 *   1. load the library;
 *   2. GetInterfaceVersion(), expect BRX_INTERFACE_VERSION (1000);
 *   3. InitGenericDevice(callback, searchMode, serialFilter), expect 0;
 *   4. GetDeviceInfo(&info), then GetChannelInfo(i, &channel) for
 *      i = 0 .. info.channelCount - 1;
 *   5. StartGenericDevice(&rate), expect 0; rate now holds the rate set and
 *      the callback starts running on the library's worker thread;
 *   6. StopGenericDevice(); the amplifier stays open, so 5 and 6 may repeat;
 *   7. InitGenericDevice again (never while acquiring) to search again or to
 *      change the callback;
 *   8. stop any acquisition, then unload the library. Unloading does not
 *      stop an acquisition. The library may be loaded again afterwards: it
 *      starts afresh (a new log, no amplifier open) and 1 to 8 apply again.
 *
 * Plain C: compiles as C89 (with <stdint.h>) and as C++.
 */
#ifndef BREVANIX_DLL_H
#define BREVANIX_DLL_H

#include <stddef.h>
#include <stdint.h>

/* Every function and the callback use the C calling convention: the caller
   removes the arguments. */
#if defined(_WIN32)
#define BRX_CALL __cdecl
#else
#define BRX_CALL
#endif

/* Hosts import the six functions; the library's own build defines
   BRX_BUILDING_LIBRARY and exports them from these same declarations. */
#if defined(BRX_BUILDING_LIBRARY) && defined(_WIN32)
#define BRX_API __declspec(dllexport)
#elif defined(BRX_BUILDING_LIBRARY)
#define BRX_API __attribute__((visibility("default")))
#elif defined(_WIN32)
#define BRX_API __declspec(dllimport)
#else
#define BRX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define BRX_INTERFACE_VERSION 1000
#define BRX_TEXT_SIZE 40   /* text fields: at most 39 characters and a zero byte */
#define BRX_MAX_CHANNELS 80 /* GetChannelInfo accepts 0 .. 79 */

/* Status codes of InitGenericDevice, StartGenericDevice, StopGenericDevice,
   with every cause that returns each. */
#define BRX_STATUS_OK 0
/* Init: acquiring (also after the worker gave up, until Stop); called from
   inside the callback, or on a thread already inside a call of the library
   (so are Start and Stop); search mode 3, or a search mode outside 0 .. 3; no
   amplifier found, or none with the serial number asked for; the SDK could
   not be initialised for the chosen amplifier's connection; opening it
   failed.
   Start: acquiring; called from inside the callback; the amplifier refused
   to start, or the SDK lacks its Start or GetSamples function.
   Stop: no amplifier was ever initialised (no device handle); called from
   inside the callback.
   Any of the three: an unexpected failure inside the library (logged as
   such). */
#define BRX_STATUS_FAILED (-1)
/* Start: the amplifier has no channels; the sample buffer could not be
   allocated (also a size of 0, or beyond 2 GB). */
#define BRX_STATUS_NO_MEMORY (-2)
/* Init: the amplifier gave no front-end information or no signal format,
   reports more than 80 channels, or refused the reference calculation. */
#define BRX_STATUS_DEVICE_INFO (-3)
/* Start: no amplifier described by a successful InitGenericDevice (none yet,
   or the last Init failed once it had searched); no device handle (the SDK
   gave none); a null sampleRate; the SDK refused the sample rate and buffer
   size, or lacks SetSignalBuffer. */
#define BRX_STATUS_SIGNAL_BUFFER (-4)
/* Start: the worker thread could not be created. */
#define BRX_STATUS_THREAD (-5)
/* Any of the three: Corvanta_SDK.dll is not loaded and bound. Init also:
   initialising the SDK for the searched connection type failed and nothing
   was found. */
#define BRX_STATUS_SDK_NOT_LOADED (-7)

/*
 * What the host does with each result:
 *
 *   code  call   what to do
 *   0     all    go on.
 *   -1    Init   acquiring: StopGenericDevice first, then Init again. From
 *                the callback: never; call it from a host thread. Nothing
 *                found or not opened: check power, link and serial number,
 *                then Init again. Search mode: use 0, 1 or 2.
 *   -1    Start  acquiring: nothing to do (the acquisition goes on), or Stop
 *                first. Refused by the amplifier: Stop, then Start again, or
 *                Init again.
 *   -1    Stop   nothing was ever opened: nothing to do. From the callback:
 *                return from the callback and call Stop from a host thread.
 *   -2    Start  Init again (the amplifier may be another); with no channels
 *                or no memory the same Start fails again.
 *   -3    Init   the amplifier answered badly: Init again; the description
 *                (GetDeviceInfo) may be an earlier amplifier's.
 *   -4    Start  Init (again) until it returns 0, with a non-null rate; if
 *                the SDK refused the rate, Start again or with another rate.
 *   -5    Start  the system is out of threads: Stop, then Start again later.
 *   -7    all    Corvanta_SDK.dll is missing or incomplete beside
 *                BrevanixDLL.dll (see LogFile_Dbg.txt): install it and load
 *                the library again. Init only: the connection type could not
 *                be searched (USB or Bluetooth stack).
 *                64-bit library also: its helper could not start, has ended,
 *                or did not answer within the call's deadline (see
 *                LogFile_Bridge.txt): Init again, which starts a new helper.
 *
 * After any failure the log LogFile_Dbg.txt names the cause.
 */

/* Search modes of InitGenericDevice. */
#define BRX_SEARCH_ANY 0       /* USB; if nothing is found there, Bluetooth */
#define BRX_SEARCH_BLUETOOTH 1
#define BRX_SEARCH_USB 2
#define BRX_SEARCH_COM 3       /* not supported: always BRX_STATUS_FAILED */

/* ChannelInfo.type codes, and the unit of the values the callback receives. */
#define BRX_CHANNEL_UNKNOWN 0  /* SDK's own unit */
#define BRX_CHANNEL_EXG 1      /* microvolts */
#define BRX_CHANNEL_EXG_2 2    /* microvolts */
#define BRX_CHANNEL_MV 3       /* millivolts */
#define BRX_CHANNEL_OTHER 4    /* auxiliary (counter, sensors): SDK's own unit */

/* Booleans of GetDeviceInfo and GetChannelInfo: one byte, true is 1. */
typedef uint8_t BrxBool;

/* The open amplifier: 172 bytes, little-endian, no gaps. Texts are
   zero-terminated within their 40 bytes; bytes after the zero mean nothing. */
typedef struct DeviceInfo {
  char name[BRX_TEXT_SIZE];          /*   0: model, e.g. "Telvar-10 MKII" */
  char serialNumber[BRX_TEXT_SIZE];  /*  40: unsigned decimal text */
  char description[BRX_TEXT_SIZE];   /*  80: model followed by " Device" */
  char connection[BRX_TEXT_SIZE];    /* 120: "USB", "Bluetooth" or "Unknown" */
  int32_t frontEndType;              /* 160: from the serial number's leading digits */
  uint32_t channelCount;             /* 164: channels, also meaningful ChannelInfo entries */
  uint32_t reserved;                 /* 168: 0 */
} DeviceInfo;

/* One channel: 48 bytes. */
typedef struct ChannelInfo {
  char name[BRX_TEXT_SIZE];          /*  0: channel name */
  int32_t reserved;                  /* 40: 0 */
  int32_t type;                      /* 44: BRX_CHANNEL_* */
} ChannelInfo;

/* Compile-time layout checks: a negative array size stops the build. */
typedef char brx_check_device_info_size[sizeof(DeviceInfo) == 172 ? 1 : -1];
typedef char brx_check_device_info_serial[offsetof(DeviceInfo, serialNumber) == 40 ? 1 : -1];
typedef char brx_check_device_info_description[offsetof(DeviceInfo, description) == 80 ? 1 : -1];
typedef char brx_check_device_info_connection[offsetof(DeviceInfo, connection) == 120 ? 1 : -1];
typedef char brx_check_device_info_front_end[offsetof(DeviceInfo, frontEndType) == 160 ? 1 : -1];
typedef char brx_check_device_info_channels[offsetof(DeviceInfo, channelCount) == 164 ? 1 : -1];
typedef char brx_check_device_info_reserved[offsetof(DeviceInfo, reserved) == 168 ? 1 : -1];
typedef char brx_check_channel_info_size[sizeof(ChannelInfo) == 48 ? 1 : -1];
typedef char brx_check_channel_info_reserved[offsetof(ChannelInfo, reserved) == 40 ? 1 : -1];
typedef char brx_check_channel_info_type[offsetof(ChannelInfo, type) == 44 ? 1 : -1];
typedef char brx_check_bool_size[sizeof(BrxBool) == 1 ? 1 : -1];

/*
 * The host's data callback.
 *   frameCount   always 1: one sample frame per call;
 *   channelCount the channel count of the amplifier that the last successful
 *                InitGenericDevice opened (its signal format's own count);
 *   values       one float per channel, channel 0 first, in the unit of the
 *                channel's type (see BRX_CHANNEL_*); a sample the amplifier
 *                marked missing arrives as 0.0.
 * Contract:
 *   - it runs on the library's worker thread, never on the host's thread,
 *     once per frame in the amplifier's order, from a successful
 *     StartGenericDevice until StopGenericDevice returns (or until the worker
 *     gives up after more than 5 s without data);
 *   - the array belongs to the library and is overwritten for the next
 *     frame: copy what you keep, and do not write into it;
 *   - it must not call StopGenericDevice, InitGenericDevice or
 *     StartGenericDevice: there they return BRX_STATUS_FAILED at once and
 *     do nothing (Stop would wait for the very thread that runs the
 *     callback); GetDeviceInfo and GetChannelInfo answer as usual;
 *   - it must not throw or raise: catch everything inside it. The 32-bit
 *     library cannot catch what the host's own code lets escape: a C++
 *     exception ends the process through the host's runtime (std::terminate;
 *     a mingw-w64 host prints "terminate called after throwing ..." and
 *     exits with code 3), a structured exception (RaiseException, an access
 *     violation) ends it as an unhandled exception; nothing is logged. The
 *     64-bit library ends the process on a structured exception as well; a
 *     C++ exception of a mingw-w64 host it catches, logs, and stops the
 *     callbacks until Stop (the Linux build does the same); do not rely on
 *     that;
 *   - once StopGenericDevice is called, at most 512 more callbacks run;
 *     frames of the last read beyond them are not delivered (the log's
 *     acquisition summary counts them);
 *   - time spent here delays the reading of the next samples: copy the frame
 *     and return; do file or screen work on another thread; never wait here
 *     for a host thread that may be inside an export (a Stop there waits for
 *     this callback to return);
 *   - it may run while the host's thread is inside any export: guard the
 *     host's own shared data.
 */
typedef void(BRX_CALL *DataCallback)(int32_t frameCount, int32_t channelCount, float *values);

/* Finds, opens and describes an amplifier. callback may be null (keeps the
   one registered before; register one before the first start). searchMode is
   a BRX_SEARCH_* value. serialFilter 0 accepts any amplifier, otherwise only
   the one with that serial number. With several amplifiers a selection
   dialog is shown and the call returns when the user closes it. Not while
   acquiring: then it returns BRX_STATUS_FAILED and leaves the running
   acquisition as it is. */
BRX_API int32_t BRX_CALL InitGenericDevice(DataCallback callback, int32_t searchMode, int64_t serialFilter);

/* Starts acquisition. *sampleRate: in, the rate asked for in Hz; out, the
   rate set (capped to the amplifier's highest). Not while acquiring: a
   second start returns BRX_STATUS_FAILED and the first goes on. When the
   worker gave up after more than 5 s without data (the callbacks just stop),
   the acquisition still holds the amplifier until StopGenericDevice or the
   next start ends it. A null sampleRate, a start before a successful
   InitGenericDevice, or after an Init that failed once it had searched (the
   handle and the description may then be another amplifier's), returns
   BRX_STATUS_SIGNAL_BUFFER and starts nothing. The callback receives the
   channel count of the amplifier that the last successful Init opened. */
BRX_API int32_t BRX_CALL StartGenericDevice(uint32_t *sampleRate);

/* Stops acquisition; no callback runs after it returns, and it waits for at
   most 512 more callbacks. Returns 0 also when nothing was running on an
   open amplifier, and BRX_STATUS_FAILED before any amplifier was opened or
   from inside the callback. */
BRX_API int32_t BRX_CALL StopGenericDevice(void);

/* BRX_INTERFACE_VERSION (1000), at any time. */
BRX_API int32_t BRX_CALL GetInterfaceVersion(void);

/* Copies the amplifier's record (172 bytes) into *info and returns 1. Before
   any amplifier was described it copies a record of defaults ("Unknown
   Name", "Unknown Serial Number", "Unknown Description", "Unknown
   Connection", numbers 0) and returns 1. A null info returns 0. The 64-bit
   library answers 1 also when its helper has ended or does not answer: with
   the last record it had, or the defaults. */
BRX_API BrxBool BRX_CALL GetDeviceInfo(DeviceInfo *info);

/* Copies channel index's record (48 bytes) into *info and returns 1. Entries
   from channelCount on hold defaults ("Unknown Name", type 0) or what an
   earlier amplifier with more channels left. An index outside 0 .. 79 or a
   null info returns 0 and writes nothing. The 64-bit library answers as
   GetDeviceInfo does when its helper has ended. */
BRX_API BrxBool BRX_CALL GetChannelInfo(int32_t index, ChannelInfo *info);

/* The same functions as pointer types, for GetProcAddress / dlsym. */
typedef int32_t(BRX_CALL *PFN_InitGenericDevice)(DataCallback callback, int32_t searchMode, int64_t serialFilter);
typedef int32_t(BRX_CALL *PFN_StartGenericDevice)(uint32_t *sampleRate);
typedef int32_t(BRX_CALL *PFN_StopGenericDevice)(void);
typedef int32_t(BRX_CALL *PFN_GetInterfaceVersion)(void);
typedef BrxBool(BRX_CALL *PFN_GetDeviceInfo)(DeviceInfo *info);
typedef BrxBool(BRX_CALL *PFN_GetChannelInfo)(int32_t index, ChannelInfo *info);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* BREVANIX_DLL_H */
