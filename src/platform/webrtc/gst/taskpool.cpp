#include "platform/webrtc/gst/taskpool.h"

namespace kestrova::webrtc::internal {

namespace {

struct JoiningTaskPool {
  GstTaskPool parent;
};
struct JoiningTaskPoolClass {
  GstTaskPoolClass parent_class;
};

G_DEFINE_TYPE(JoiningTaskPool, joining_task_pool, GST_TYPE_TASK_POOL)

struct PoolTask {
  GstTaskPoolFunction func;
  gpointer data;
};

gpointer RunPoolTask(gpointer p) {
  PoolTask task = *static_cast<PoolTask*>(p);
  g_free(p);
  task.func(task.data);
  return nullptr;
}

// Nothing to set up or tear down: threads are made per task.
void JoiningPoolPrepare(GstTaskPool*, GError**) {}
void JoiningPoolCleanup(GstTaskPool*) {}

gpointer JoiningPoolPush(GstTaskPool*, GstTaskPoolFunction func, gpointer data, GError** error) {
  auto* task = g_new(PoolTask, 1);
  *task = PoolTask{func, data};
  GThread* thread = g_thread_try_new("kestrova-stream", &RunPoolTask, task, error);
  if (!thread) g_free(task);
  return thread;
}

void JoiningPoolJoin(GstTaskPool*, gpointer id) {
  if (id) g_thread_join(static_cast<GThread*>(id));
}

void joining_task_pool_class_init(JoiningTaskPoolClass* klass) {
  GstTaskPoolClass* pool = GST_TASK_POOL_CLASS(klass);
  pool->prepare = &JoiningPoolPrepare;
  pool->cleanup = &JoiningPoolCleanup;
  pool->push = &JoiningPoolPush;
  pool->join = &JoiningPoolJoin;
}

void joining_task_pool_init(JoiningTaskPool*) {}

}  // namespace

GstTaskPool* NewJoiningTaskPool() {
  auto* pool = static_cast<GstTaskPool*>(g_object_new(joining_task_pool_get_type(), nullptr));
  // A GstObject starts with a floating reference; the caller owns a plain one.
  gst_object_ref_sink(pool);
  return pool;
}

void UseTaskPool(GstMessage* msg, GstTaskPool* pool) {
  if (GST_MESSAGE_TYPE(msg) != GST_MESSAGE_STREAM_STATUS) return;
  GstStreamStatusType type;
  GstElement* owner = nullptr;
  gst_message_parse_stream_status(msg, &type, &owner);
  if (type != GST_STREAM_STATUS_TYPE_CREATE) return;
  const GValue* value = gst_message_get_stream_status_object(msg);
  if (!value || !G_VALUE_HOLDS(value, GST_TYPE_TASK)) return;
  gst_task_set_pool(GST_TASK(g_value_get_object(value)), pool);
}

void EndIdleGLibThreads() { g_thread_pool_set_max_unused_threads(0); }

}  // namespace kestrova::webrtc::internal
