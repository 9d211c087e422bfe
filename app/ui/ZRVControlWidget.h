#pragma once

// ZRVControlWidget: the GObject side of a GTK widget type whose every instance owns one C++
// control (PellDatePicker, the hover controls, the stars view). The instance struct is the GTK
// parent's followed by the control's pointer; the type's instance init makes the control
// (setControl), and finalize deletes it before the parent's finalize runs. A type's glue derives
// from ZRVControlWidget<Control, ...> and adds its own handlers in its class init, after
// initClass().
//
// Failure: none; fromWidget() answers nullptr for a widget of another type.
// Threads: main thread only, as GTK.

#include <gtk/gtk.h>

template <class Control, class ParentInstance, class ParentClass>
struct ZRVControlWidget {
  struct Instance {
    ParentInstance parent;
    Control* control;
  };
  struct Class {
    ParentClass parentClass;
  };

  // The parent type's class, set by initClass().
  static inline GObjectClass* parentClass = nullptr;

  static Control* control(gpointer instance) { return reinterpret_cast<Instance*>(instance)->control; }
  static void setControl(GTypeInstance* instance, Control* control) {
    reinterpret_cast<Instance*>(instance)->control = control;
  }

  static void finalize(GObject* object) {
    delete control(object);
    parentClass->finalize(object);
  }

  // Keeps the parent's class and installs finalize; the object class, for the caller's handlers.
  static GObjectClass* initClass(gpointer cls) {
    parentClass = G_OBJECT_CLASS(g_type_class_peek_parent(cls));
    GObjectClass* objectClass = G_OBJECT_CLASS(cls);
    objectClass->finalize = finalize;
    return objectClass;
  }

  static GType registerType(GType parentType, const char* name, GClassInitFunc classInit, GInstanceInitFunc init) {
    return g_type_register_static_simple(parentType, name, sizeof(Class), classInit, sizeof(Instance), init,
                                         GTypeFlags(0));
  }

  // The widget's control; nullptr unless the widget is an instance of `type`.
  static Control* fromWidget(GtkWidget* widget, GType type) {
    if (!widget || !G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) return nullptr;
    return control(widget);
  }
};
