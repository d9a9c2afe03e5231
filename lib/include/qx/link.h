/*
 * The link program frame: how a link writes one raw value and its short
 * information text into the tag database, and three small helpers of link
 * programs (system uptime, time-stamped and plain appends to a text file).
 */
#ifndef QX_LINK_H
#define QX_LINK_H

#include <stdint.h>

#include "qx/records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Writes slot index (1 .. n_roh - 1) of roh: Ist = value, Status = status,
 * WriteTime = now, ValidUntil = now + validity seconds, or QX_VALID_FOREVER
 * when validity <= 0.  The fields are written in that order inside the
 * (marking) cycle lock.  Another index changes nothing.  Returns the handle of
 * the cycle lock, which callers do not use. */
int32_t SetRoh(VelmoSystem* sys, Rohwerte* roh, int32_t validity, int32_t index, double value, uint32_t status);

/* Clears the Info text of slot index (1 .. n_roh - 1) and copies the first
 * 15 characters of text into it.  A null text or another index changes
 * nothing.  Returns the handle of the cycle lock. */
int32_t InfoRoh(VelmoSystem* sys, Rohwerte* roh, int32_t index, const char* text);

/* Seconds since the system started (0 when the kernel does not say). */
long uptime(void);

/* Formats at most 511 characters; when fname is given and not empty, prints
 * "<YYYYmmdd;HH:MM:SS>;<text>\n" (local time) on standard output and appends
 * the same line to the file.  A file that cannot be opened is skipped.  0. */
int fnameprint_moni(const char* fname, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* Formats at most 511 characters and, when fname is given and not empty,
 * appends them to the file as they are: no time stamp, no line feed added.
 * A file that cannot be opened is skipped.  0. */
int fnameprintf(const char* fname, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

#ifdef __cplusplus
}
#endif

#endif /* QX_LINK_H */
