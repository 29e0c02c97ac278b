/* The exported C door of the engine library (libquillmar_bridge.so).
 *
 * The UI loads the library, compares bridge_content_hash() with its own copy, stores its post
 * function, takes a shutdown callback and then calls API functions by id:
 *   - synchronous ones through bridge_dispatch_sync, which returns the reply message;
 *   - asynchronous ones through bridge_dispatch_async, whose reply message is posted later to the
 *     reply port through the stored post function.
 * Argument buffers come from bridge_buffer_new / bridge_buffer_resize and belong to the engine once
 * handed to a dispatcher. Every message starts with its ReplyAction byte: 0 success, 1 error,
 * 2 close_stream, 3 panic.
 *
 * Posting: the engine hands each message over without a copy. When the post function returns
 * true the receiver owns the message and calls message->finalizer(NULL, message->peer) once it
 * has dropped it; when it returns false (port closed) the engine releases the bytes itself.
 * The post function is called from any engine thread.
 *
 * No exception or panic leaves any of these functions. */
#ifndef QUILLMAR_BRIDGE_H
#define QUILLMAR_BRIDGE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QUILLMAR_BRIDGE_BUILDING)
#define QUILLMAR_BRIDGE_EXPORT __attribute__((visibility("default")))
#else
#define QUILLMAR_BRIDGE_EXPORT
#endif

/* Releases a posted message's bytes; also the shape of the shutdown callback. */
typedef void (*QuillmarFinalizer)(void* callback_data, void* peer);

/* One message posted to a port: `length` bytes at `data` (never 0 bytes). */
typedef struct QuillmarMessage {
    uint8_t* data;
    int32_t length;
    void* peer;                  /* the engine's holder of the bytes; pass it to the finalizer */
    QuillmarFinalizer finalizer; /* bridge_free_typed_buffer */
} QuillmarMessage;

/* The UI runtime's post function: true when the port took the message (and with it ownership). */
typedef bool (*QuillmarPostFn)(int64_t port, const QuillmarMessage* message);

/* The reply message of a synchronous call; length 0 only when even a panic report failed. */
typedef struct QuillmarSyncResult {
    uint8_t* data;
    int32_t length;
} QuillmarSyncResult;

/* The UI runtime's table of messaging entry points, ended by an entry whose name is NULL. */
typedef struct QuillmarUiApiEntry {
    const char* name;
    void (*function)(void);
} QuillmarUiApiEntry;

typedef struct QuillmarUiApi {
    int32_t major;
    int32_t minor;
    const QuillmarUiApiEntry* functions;
} QuillmarUiApi;

QUILLMAR_BRIDGE_EXPORT int32_t bridge_content_hash(void);

QUILLMAR_BRIDGE_EXPORT QuillmarSyncResult bridge_dispatch_sync(int32_t function_id, uint8_t* buffer,
                                                               int32_t buffer_length,
                                                               int32_t data_length);

QUILLMAR_BRIDGE_EXPORT void bridge_dispatch_async(int32_t function_id, int64_t reply_port,
                                                  uint8_t* buffer, int32_t buffer_length,
                                                  int32_t data_length);

/* `length` zero bytes; length 0 gives a non-null address that must not be read. */
QUILLMAR_BRIDGE_EXPORT uint8_t* bridge_buffer_new(int32_t length);
/* Keeps the first bytes, zero-fills growth; the buffer may move. */
QUILLMAR_BRIDGE_EXPORT uint8_t* bridge_buffer_resize(uint8_t* buffer, int32_t old_length,
                                                     int32_t new_length);
/* For buffers never handed to a dispatcher; nothing happens for length 0. */
QUILLMAR_BRIDGE_EXPORT void bridge_buffer_free(uint8_t* buffer, int32_t length);
/* Nothing happens for length 0. */
QUILLMAR_BRIDGE_EXPORT void bridge_free_sync_result(QuillmarSyncResult result);

QUILLMAR_BRIDGE_EXPORT void bridge_store_post_object(QuillmarPostFn post);
/* 0, or -1 when the table is missing or its major version is not 2. */
QUILLMAR_BRIDGE_EXPORT intptr_t bridge_init_ui_api(const QuillmarUiApi* api);
/* Counts one more live UI runtime. Call the returned callback (with any arguments) when that
 * runtime ends; after the last one, every post is dropped and reported as a success. */
QUILLMAR_BRIDGE_EXPORT QuillmarFinalizer bridge_create_shutdown_callback(void);
/* The finalizer of every posted message. */
QUILLMAR_BRIDGE_EXPORT void bridge_free_typed_buffer(void* callback_data, void* peer);

/* Pointer types for looking the exports up with dlsym. */
typedef int32_t (*bridge_content_hash_fn)(void);
typedef QuillmarSyncResult (*bridge_dispatch_sync_fn)(int32_t, uint8_t*, int32_t, int32_t);
typedef void (*bridge_dispatch_async_fn)(int32_t, int64_t, uint8_t*, int32_t, int32_t);
typedef uint8_t* (*bridge_buffer_new_fn)(int32_t);
typedef uint8_t* (*bridge_buffer_resize_fn)(uint8_t*, int32_t, int32_t);
typedef void (*bridge_buffer_free_fn)(uint8_t*, int32_t);
typedef void (*bridge_free_sync_result_fn)(QuillmarSyncResult);
typedef void (*bridge_store_post_object_fn)(QuillmarPostFn);
typedef intptr_t (*bridge_init_ui_api_fn)(const QuillmarUiApi*);
typedef QuillmarFinalizer (*bridge_create_shutdown_callback_fn)(void);
typedef void (*bridge_free_typed_buffer_fn)(void*, void*);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMAR_BRIDGE_H */
