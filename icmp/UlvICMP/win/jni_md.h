/* The machine-dependent JNI definitions for 64-bit Windows, as the JNI
 * specification gives them; the cross build of UlvICMP uses them with the
 * machine-independent jni.h of the JDK. */
#ifndef _JAVASOFT_JNI_MD_H_
#define _JAVASOFT_JNI_MD_H_

#define JNIEXPORT __declspec(dllexport)
#define JNIIMPORT __declspec(dllimport)
#define JNICALL __stdcall

typedef long jint;
typedef __int64 jlong;
typedef signed char jbyte;

#endif
