/*
 * Declares the decoder and the three containers through which a value reads an XPC object. The
 * decoder holds one object and wraps it in whichever container is asked for. The keyed and unkeyed
 * containers unpack their object on construction, so a wrong outer type fails there and not at the
 * first read. Only the unkeyed container has a position that reads move forward; the other two can
 * be read in any order and repeatedly.
 */
#pragma once

#include "ZVXPC/Coding/Decoder.h"

#include "xpc/Object.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ZVXPC {

class XPCDecoderImpl final : public Decoder {
public:
  XPCDecoderImpl(CodingPath path, xpc::Object object) : codingPath_(std::move(path)), encodedValue_(std::move(object)) {}

  const CodingPath& codingPath() const override { return codingPath_; }
  const UserInfo& userInfo() const override { return userInfo_; }
  std::shared_ptr<KeyedDecodingContainer> container(const KeyType& keyType) override;
  std::shared_ptr<UnkeyedDecodingContainer> unkeyedContainer() override;
  std::shared_ptr<SingleValueDecodingContainer> singleValueContainer() override;

private:
  CodingPath codingPath_;
  UserInfo userInfo_;
  // Held by value, so a decoder handed out by superDecoder does not depend on the container that
  // made it.
  xpc::Object encodedValue_;
};

class XPCKeyedDecodingContainer final : public KeyedDecodingContainer {
public:
  // Reads the whole dictionary now; a key the key type does not know fails the build.
  XPCKeyedDecodingContainer(CodingPath path, const KeyType& keyType, const xpc::Object& object);

  const CodingPath& codingPath() const override { return codingPath_; }
  const std::vector<CodingKey>& allKeys() const override { return allKeys_; }
  // True also for an entry holding null; decodeNil tells the two apart.
  bool contains(const CodingKey& key) const override { return encodedValues_.count(key.stringValue) != 0; }
  bool decodeNil(const CodingKey& key) override;
  Primitive decodePrimitive(PrimitiveKind kind, const CodingKey& key) override;
  void decodeValue(const DecodeFunction& decode, const CodingKey& key) override;
  std::shared_ptr<KeyedDecodingContainer> nestedContainer(const KeyType& keyType, const CodingKey& key) override;
  std::shared_ptr<UnkeyedDecodingContainer> nestedUnkeyedContainer(const CodingKey& key) override;
  std::shared_ptr<Decoder> superDecoder() override;
  std::shared_ptr<Decoder> superDecoder(const CodingKey& key) override;

private:
  const xpc::Object& lookUp(const CodingKey& key) const;

  CodingPath codingPath_;
  // A copy, so the container does not rely on the caller's key type staying alive; superDecoder
  // needs it later.
  KeyType keyType_;
  std::vector<CodingKey> allKeys_;
  // Filled together with allKeys_ in the constructor and indexed by the key's text.
  std::map<std::string, xpc::Object> encodedValues_;
};

class XPCUnkeyedDecodingContainer final : public UnkeyedDecodingContainer {
public:
  XPCUnkeyedDecodingContainer(CodingPath path, const xpc::Object& object);

  const CodingPath& codingPath() const override { return codingPath_; }
  std::optional<std::int64_t> count() const override { return static_cast<std::int64_t>(encodedValues_.size()); }
  // With an empty array this is true from the start, and the first read throws.
  bool isAtEnd() const override { return currentIndex_ >= static_cast<std::int64_t>(encodedValues_.size()); }
  std::int64_t currentIndex() const override { return currentIndex_; }
  bool decodeNil() override;
  Primitive decodePrimitive(PrimitiveKind kind) override;
  void decodeValue(const DecodeFunction& decode) override;
  std::shared_ptr<KeyedDecodingContainer> nestedContainer(const KeyType& keyType) override;
  std::shared_ptr<UnkeyedDecodingContainer> nestedUnkeyedContainer() override;
  std::shared_ptr<Decoder> superDecoder() override;

private:
  const xpc::Object& current() const;

  CodingPath codingPath_;
  std::vector<xpc::Object> encodedValues_;
  // Runs from 0 up to the number of elements and grows by one per successful read. It is signed to
  // match the interface, hence the casts at comparisons and indexing.
  std::int64_t currentIndex_ = 0;
};

class XPCSingleValueDecodingContainer final : public SingleValueDecodingContainer {
public:
  XPCSingleValueDecodingContainer(CodingPath path, xpc::Object object)
      : codingPath_(std::move(path)), encodedValue_(std::move(object)) {}

  const CodingPath& codingPath() const override { return codingPath_; }
  // Answers without throwing whatever the type, so it can be asked before choosing how to read the
  // value.
  bool decodeNil() override { return encodedValue_.type() == xpc::Type::null; }
  Primitive decodePrimitive(PrimitiveKind kind) override;
  void decodeValue(const DecodeFunction& decode) override;
  // Lets decodeObject return the value unconverted; the reference is valid while the container
  // lives.
  const xpc::Object& object() const noexcept { return encodedValue_; }

private:
  CodingPath codingPath_;
  xpc::Object encodedValue_;
};

} // namespace ZVXPC
