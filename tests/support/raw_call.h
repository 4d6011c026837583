// A gRPC call with raw message bytes, for tests that must send what a typed
// stub cannot (undecodable bytes, sizes at the limit) or read no response.
// Blocking; each call has a completion queue of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

namespace ostrel::test_support {

// A byte buffer holding `bytes` as one slice.
inline grpc::ByteBuffer RawBuffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

struct RawCallResult {
  grpc::Status status;
  int responses = 0;  // response messages the server sent
};

// Runs one call of `method`: a unary call sends the first message; a stream
// writes every message, ends the client side, and reads until the server ends
// the call. Gives the final status and the number of responses.
inline RawCallResult RawCall(const std::shared_ptr<grpc::Channel>& channel,
                             const std::string& method, const std::vector<std::string>& messages,
                             bool unary, std::chrono::milliseconds patience) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + patience);
  grpc::CompletionQueue cq;
  auto wait = [&cq] {
    void* tag = nullptr;
    bool ok = false;
    cq.Next(&tag, &ok);
    return ok;
  };
  RawCallResult result;
  if (unary) {
    auto call = stub.PrepareUnaryCall(&ctx, method, RawBuffer(messages.at(0)), &cq);
    call->StartCall();
    grpc::ByteBuffer response;
    call->Finish(&response, &result.status, reinterpret_cast<void*>(1));
    wait();
    if (result.status.ok()) result.responses = 1;
  } else {
    auto call = stub.PrepareCall(&ctx, method, &cq);
    call->StartCall(reinterpret_cast<void*>(1));
    bool ok = wait();
    for (std::size_t i = 0; ok && i < messages.size(); ++i) {
      call->Write(RawBuffer(messages[i]), reinterpret_cast<void*>(2));
      ok = wait();
    }
    if (ok) {
      call->WritesDone(reinterpret_cast<void*>(3));
      wait();
    }
    for (;;) {
      grpc::ByteBuffer in;
      call->Read(&in, reinterpret_cast<void*>(4));
      if (!wait()) break;
      ++result.responses;
    }
    call->Finish(&result.status, reinterpret_cast<void*>(5));
    wait();
  }
  cq.Shutdown();
  void* tag;
  bool drained;
  while (cq.Next(&tag, &drained)) {
  }
  return result;
}

}  // namespace ostrel::test_support
