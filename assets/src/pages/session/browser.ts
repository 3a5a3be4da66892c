// The engine's browser port over the page's real WebRTC stack, media capture, recorder and
// private file storage.
import type { Browser, CodecLike, FileSinkLike, PeerConfig, PeerLike, RecorderLike, StreamLike, TrackLike } from "./engine";

async function privateSink(name: string): Promise<FileSinkLike> {
  const root = await navigator.storage.getDirectory();
  const handle = await root.getFileHandle(name, { create: true });
  const writable = await handle.createWritable();
  return {
    write: (chunk) => writable.write(chunk as Blob),
    close: async () => {
      await writable.close();
      return name;
    },
    abort: async () => {
      await writable.abort();
      await root.removeEntry(name).catch(() => {});
    },
  };
}

/** A private file written by the recorder, as a Blob for the download. */
export async function privateFile(name: string): Promise<File> {
  const root = await navigator.storage.getDirectory();
  return (await root.getFileHandle(name)).getFile();
}

export function realBrowser(debug = false): Browser {
  return {
    createPeer: (config: PeerConfig) => new RTCPeerConnection(config) as unknown as PeerLike,
    receiverCodecs: (kind): CodecLike[] | null => RTCRtpReceiver.getCapabilities?.(kind)?.codecs ?? null,
    getUserMedia: async (constraints) => (await navigator.mediaDevices.getUserMedia(constraints)) as unknown as StreamLike,
    makeStream: (tracks: TrackLike[]) => new MediaStream(tracks as unknown as MediaStreamTrack[]) as unknown as StreamLike,
    recorderSupports: (mime) => typeof MediaRecorder !== "undefined" && MediaRecorder.isTypeSupported(mime),
    createRecorder: (stream, mime) => new MediaRecorder(stream as unknown as MediaStream, { mimeType: mime }) as unknown as RecorderLike,
    openSink: privateSink,
    debug: debug ? (msg, fields) => console.debug(msg, fields ?? {}) : undefined,
  };
}
