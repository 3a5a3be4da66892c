import { describe, expect, it } from "vitest";

import { FakeTransport } from "./fake";
import { browserFrame, connect, detectTransport, markFrame, TransportError } from "./index";
import { WebKitTransport } from "./webkit";

describe("connect", () => {
  it("picks the engine's transport, and refuses a page shown outside the program", () => {
    const handler = { postMessage: async () => "" };
    const w = { webkit: { messageHandlers: { kestrova: handler } } } as unknown as Window;
    expect(detectTransport(w)).toBeInstanceOf(WebKitTransport);
    expect(() => detectTransport({} as Window)).toThrow(TransportError);
  });

  it("loads the storage along with the client", async () => {
    const t = new FakeTransport(() => ({ ok: true, result: { lang: "de" } }));
    const { client, storage } = await connect(t);
    expect(client.transport).toBe(t);
    expect(storage.getItem("lang")).toBe("de");
  });
});

describe("frame notice", () => {
  const page = (search: string) => {
    const root = { dataset: {} as Record<string, string> };
    const w = { location: { search }, document: { documentElement: root } } as unknown as Window;
    return { w, root };
  };

  it("marks the page only when the program says the browser draws the frame", () => {
    const cases: [string, boolean][] = [
      ["?prompt=7&frame=browser", true],
      ["?frame=browser", true],
      ["?prompt=7", false],
      ["?frame=other", false],
      ["", false],
    ];
    for (const [search, marked] of cases) {
      const { w, root } = page(search);
      expect(browserFrame(w), search).toBe(marked);
      markFrame(w);
      expect(root.dataset.frame, search).toBe(marked ? "browser" : undefined);
    }
  });
});
