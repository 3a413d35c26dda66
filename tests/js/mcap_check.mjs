// Reads an MCAP file with the independent readers of @mcap/core and prints
// its messages as JSON lines, then one summary line; exits 1 with the reason
// on stderr when a reader refuses the file.
//
//   node mcap_check.mjs FILE          the indexed reader (summary, chunk and
//                                     message indexes, every CRC), checked
//                                     against a scan of the same file by the
//                                     stream reader
//   node mcap_check.mjs --scan FILE   the stream reader alone, for a file cut
//                                     short: the messages of its whole chunks,
//                                     each with "chunk" (its chunk's place, from 0)
//
// Message line: {"topic","schema","sequence","log_time","publish_time","data"}
// (times as decimal strings of nanoseconds, data parsed from its JSON).
import { open, readFile } from "node:fs/promises";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import { loadDecompressHandlers } from "@mcap/support";
import { crc32 } from "@foxglove/crc";

const args = process.argv.slice(2);
const scanOnly = args[0] === "--scan";
const path = scanOnly ? args[1] : args[0];
if (!path) {
  console.error("usage: node mcap_check.mjs [--scan] FILE");
  process.exit(2);
}

const decoder = new TextDecoder("utf-8", { fatal: true });

function line(message, channel, schema) {
  return {
    topic: channel.topic,
    schema: schema ? schema.name : null,
    sequence: message.sequence,
    log_time: message.logTime.toString(),
    publish_time: message.publishTime.toString(),
    data: JSON.parse(decoder.decode(message.data)),
  };
}

// Every record the stream reader yields, in file order.
async function scan(bytes, decompressHandlers) {
  const reader = new McapStreamReader({ decompressHandlers, includeChunks: true, validateCrcs: true });
  reader.append(bytes);
  const schemas = new Map();
  const channels = new Map();
  const messages = [];
  let chunks = 0;
  for (let r; (r = reader.nextRecord()); ) {
    if (r.type === "Schema") schemas.set(r.id, r);
    else if (r.type === "Channel") channels.set(r.id, r);
    else if (r.type === "Chunk") ++chunks;
    else if (r.type === "Message") {
      const channel = channels.get(r.channelId);
      if (!channel) throw new Error(`message of channel ${r.channelId} before its channel`);
      messages.push({ ...line(r, channel, schemas.get(channel.schemaId)), chunk: chunks - 1 });
    }
  }
  return { messages, chunks, done: reader.done() };
}

async function main() {
  const decompressHandlers = await loadDecompressHandlers();
  const bytes = new Uint8Array(await readFile(path));
  if (scanOnly) {
    const s = await scan(bytes, decompressHandlers);
    for (const m of s.messages) console.log(JSON.stringify(m));
    console.log(JSON.stringify({ scan: { messages: s.messages.length, chunks: s.chunks, complete: s.done } }));
    return;
  }

  const handle = await open(path, "r");
  const readable = {
    size: async () => BigInt((await handle.stat()).size),
    read: async (offset, size) => {
      const buffer = new Uint8Array(Number(size));
      const { bytesRead } = await handle.read(buffer, 0, buffer.length, Number(offset));
      if (bytesRead !== buffer.length) throw new Error(`short read at ${offset}`);
      return buffer;
    },
  };
  const reader = await McapIndexedReader.Initialize({ readable, decompressHandlers });
  if (reader.dataSectionCrc !== undefined && reader.dataSectionCrc !== 0) {
    const crc = crc32(bytes.subarray(0, Number(reader.dataEndOffset)));
    if (crc !== reader.dataSectionCrc) {
      throw new Error(`data section CRC ${reader.dataSectionCrc} but the bytes give ${crc}`);
    }
  }
  const messages = [];
  for await (const m of reader.readMessages({ validateCrcs: true })) {
    const channel = reader.channelsById.get(m.channelId);
    messages.push(line(m, channel, reader.schemasById.get(channel.schemaId)));
  }
  const scanned = await scan(bytes, decompressHandlers);
  if (!scanned.done) throw new Error("the stream reader did not reach the footer");
  const key = (m) => `${m.log_time} ${m.topic} ${m.sequence} ${JSON.stringify(m.data)}`;
  const a = messages.map(key).sort();
  const b = scanned.messages.map(key).sort();
  if (a.length !== b.length || a.some((k, i) => k !== b[i])) {
    throw new Error(`indexed reader gave ${a.length} messages, the scan ${b.length} others`);
  }
  for (const m of messages) console.log(JSON.stringify(m));

  const metadata = {};
  for await (const m of reader.readMetadata()) metadata[m.name] = Object.fromEntries(m.metadata);
  const st = reader.statistics;
  const channelCounts = {};
  for (const [id, n] of st.channelMessageCounts) channelCounts[reader.channelsById.get(id).topic] = Number(n);
  const schemas = {};
  for (const ch of reader.channelsById.values()) {
    const s = reader.schemasById.get(ch.schemaId);
    schemas[ch.topic] = s ? { name: s.name, encoding: s.encoding, data: decoder.decode(s.data),
                              message_encoding: ch.messageEncoding } : null;
  }
  console.log(JSON.stringify({
    summary: {
      messages: Number(st.messageCount),
      chunks: st.chunkCount,
      chunk_indexes: reader.chunkIndexes.length,
      compression: [...new Set(reader.chunkIndexes.map((c) => c.compression))],
      channels: st.channelCount,
      schemas: st.schemaCount,
      metadata_count: st.metadataCount,
      message_start_time: st.messageStartTime.toString(),
      message_end_time: st.messageEndTime.toString(),
      channel_message_counts: channelCounts,
      channel_schemas: schemas,
      summary_offsets: [...reader.summaryOffsetsByOpcode.keys()].sort((x, y) => x - y),
      library: reader.header.library,
      metadata,
    },
  }));
  await handle.close();
}

main().catch((e) => {
  console.error(`mcap_check: ${path}: ${e.message}`);
  process.exit(1);
});
