#pragma once

// DizEvozidizExtensionPart: what an extension's connection class and transaction class write the same
// way whatever the extension. Such a part is made with Self::make(owner, context), where the owner is
// the extension object (for a connection) or the extension connection (for a transaction) and the
// context the database connection or the database transaction; it keeps its owner under the owner's
// own class, beside the untyped pointer its base keeps, and makes its own parts from itself under its
// own class (newPart).
//
// Self derives from DizEvozidizExtensionPart<Self, Base, Owner>, names Base as its superclass in
// DIZ_EXTENSION_CLASS (this template is no class of the runtime), and either inherits the constructor
// (`using DizEvozidizExtensionPart::DizEvozidizExtensionPart;`) or writes its own that calls it with
// the owner, the context and whatever further arguments Base's constructor takes.
//
// DizEvozidizExtensionConnectionWith is such a connection part whose every transaction, read or
// read-write, is a Transaction (made through Transaction::make); a Self that declares
// prepareForReadWriteTransaction() has it called before each read-write transaction is made. The
// source that makes such a connection includes Transaction's header too (the answers are compiled
// where the connection is made).
//
// Failure: none. Threads: those of Self (an extension's parts run on the connection's queue); the
// owner never changes once the part is made.

#include <memory>
#include <utility>

#include "DizEvozidiz/DizEvozidizExtension.h"

template <class Self, class Base, class Owner>
class DizEvozidizExtensionPart : public Base {
 public:
  using Ptr = std::shared_ptr<Self>;
  using OwnerPtr = std::shared_ptr<Owner>;

  template <class Context>
  static Ptr make(OwnerPtr owner, Context* context) {
    return platform::make<Self>(std::move(owner), context);
  }

 protected:
  template <class Context, class... BaseArguments>
  DizEvozidizExtensionPart(OwnerPtr owner, Context* context, BaseArguments&&... baseArguments)
      : Base(owner, context, std::forward<BaseArguments>(baseArguments)...), owner_(std::move(owner)) {}

  const OwnerPtr& owner() const { return owner_; }

  // The part Part made for `transaction` by this connection part.
  template <class Part, class Transaction>
  DizEvozidizExtensionTransactionPtr newPart(Transaction& transaction) {
    return Part::make(std::static_pointer_cast<Self>(this->shared_from_this()), &transaction);
  }

 private:
  // Self's constructor inherited from here is reached through platform::make.
  friend struct ::platform::detail::ObjectAccess;

  const OwnerPtr owner_;
};

template <class Self, class Extension, class Transaction>
class DizEvozidizExtensionConnectionWith
    : public DizEvozidizExtensionPart<Self, DizEvozidizExtensionConnection, Extension> {
  using Part = DizEvozidizExtensionPart<Self, DizEvozidizExtensionConnection, Extension>;

 public:
  DizEvozidizExtensionTransactionPtr newReadTransaction(DizEvozidizReadTransaction& transaction) override {
    return this->template newPart<Transaction>(transaction);
  }
  DizEvozidizExtensionTransactionPtr newReadWriteTransaction(DizEvozidizReadWriteTransaction& transaction) override {
    if constexpr (requires(Self & self) { self.prepareForReadWriteTransaction(); })
      static_cast<Self&>(*this).prepareForReadWriteTransaction();
    return this->template newPart<Transaction>(transaction);
  }

 protected:
  using Part::Part;
};
