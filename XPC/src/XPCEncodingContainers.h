/*
 * Collects what is being encoded as a tree of nodes and makes the final XPC object only when
 * encodedValue() is called on the root. An encoder holds at most one container, keyed and unkeyed
 * containers hold further nodes, and a plain value container is a leaf. The nodes are shared
 * pointers to one base type, so a container handed to encoding code can stay in the tree and be
 * filled later. For that reason encodedValue() should be called after encoding has finished.
 */
#pragma once

#include "ZVXPC/Coding/Encoder.h"

#include "xpc/Object.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ZVXPC {

// Anything that turns into one XPC object when the tree is finally built.
class XPCEncodingContainer {
public:
  virtual ~XPCEncodingContainer() = default;
  virtual xpc::Object encodedValue() const = 0;
};

// A leaf whose object is complete at construction, so encodedValue() has nothing left to build.
class XPCEncodedValueContainer final : public XPCEncodingContainer {
public:
  explicit XPCEncodedValueContainer(xpc::Object object) : object_(std::move(object)) {}
  xpc::Object encodedValue() const override { return object_; }

private:
  xpc::Object object_;
};

// Having both bases lets the same object be handed out as an Encoder and sit in a parent's
// containers_ as a child node.
class XPCEncoderImpl final : public Encoder, public XPCEncodingContainer {
public:
  explicit XPCEncoderImpl(CodingPath path) : codingPath_(std::move(path)) {}

  // The reference points into this encoder and is valid only while the encoder lives.
  const CodingPath& codingPath() const override { return codingPath_; }
  const UserInfo& userInfo() const override { return userInfo_; }
  std::shared_ptr<KeyedEncodingContainer> container(const KeyType& keyType) override;
  std::shared_ptr<UnkeyedEncodingContainer> unkeyedContainer() override;
  std::shared_ptr<SingleValueEncodingContainer> singleValueContainer() override;
  // An encoder that was never asked for a container stands for an empty dictionary.
  xpc::Object encodedValue() const override;

private:
  CodingPath codingPath_;
  UserInfo userInfo_;
  // Null until a container is stored; the base type lets this one slot hold any kind of node.
  std::shared_ptr<XPCEncodingContainer> container_;
};

class XPCKeyedEncodingContainer final : public KeyedEncodingContainer, public XPCEncodingContainer {
public:
  XPCKeyedEncodingContainer(CodingPath path, KeyType keyType)
      : codingPath_(std::move(path)), keyType_(std::move(keyType)) {}

  const CodingPath& codingPath() const override { return codingPath_; }
  void encodeNil(const CodingKey& key) override;
  void encodePrimitive(Primitive value, const CodingKey& key) override;
  void encodeValue(const EncodeFunction& encode, const CodingKey& key) override;
  std::shared_ptr<KeyedEncodingContainer> nestedContainer(const KeyType& keyType, const CodingKey& key) override;
  std::shared_ptr<UnkeyedEncodingContainer> nestedUnkeyedContainer(const CodingKey& key) override;
  std::shared_ptr<Encoder> superEncoder() override;
  std::shared_ptr<Encoder> superEncoder(const CodingKey& key) override;
  xpc::Object encodedValue() const override;

private:
  CodingPath codingPath_;
  KeyType keyType_;
  // Holds one node per key string and iterates in key order, not in the order of encoding.
  std::map<std::string, std::shared_ptr<XPCEncodingContainer>> containers_;
};

class XPCUnkeyedEncodingContainer final : public UnkeyedEncodingContainer, public XPCEncodingContainer {
public:
  explicit XPCUnkeyedEncodingContainer(CodingPath path) : codingPath_(std::move(path)) {}

  const CodingPath& codingPath() const override { return codingPath_; }
  // Counts direct children only: two leaves and one nested array of five elements give 3.
  std::size_t count() const override { return containers_.size(); }
  void encodeNil() override;
  void encodePrimitive(Primitive value) override;
  void encodeValue(const EncodeFunction& encode) override;
  std::shared_ptr<KeyedEncodingContainer> nestedContainer(const KeyType& keyType) override;
  std::shared_ptr<UnkeyedEncodingContainer> nestedUnkeyedContainer() override;
  std::shared_ptr<Encoder> superEncoder() override;
  xpc::Object encodedValue() const override;

private:
  CodingPath codingPath_;
  std::vector<std::shared_ptr<XPCEncodingContainer>> containers_;
};

class XPCSingleValueEncodingContainer final : public SingleValueEncodingContainer, public XPCEncodingContainer {
public:
  explicit XPCSingleValueEncodingContainer(CodingPath path) : codingPath_(std::move(path)) {}

  const CodingPath& codingPath() const override { return codingPath_; }
  void encodeNil() override;
  void encodePrimitive(Primitive value) override;
  void encodeValue(const EncodeFunction& encode) override;
  // Not part of the SingleValueEncodingContainer interface, so a caller needs the concrete type to
  // hand over a ready XPC object.
  void store(xpc::Object object);
  xpc::Object encodedValue() const override;

private:
  CodingPath codingPath_;
  std::shared_ptr<XPCEncodingContainer> container_;
};

} // namespace ZVXPC
