// The setup views and the install card come from the setup pages, each in its own language
// table (the setup window shows nothing else, and the card must speak when the main page's
// table lacks its texts).
import { createElement, type ComponentType } from "react";

import type { Client, PageStorage } from "../../client";
import { InstallCard as Card, SetupFace as Face, textsFor } from "../setup";

export interface SetupMountProps {
  client: Client;
  storage: PageStorage;
  /** The interface language ("en", "de", ...). */
  language: string;
  /** The page's text lookup: the message key, then optional {name} values. */
  t: (key: string, vars?: Record<string, string | number>) => string;
}

export type SetupComponent = ComponentType<SetupMountProps>;

/** The setup window's face (main.html?window=setup). */
export const SetupFace: SetupComponent | null = (p) => createElement(Face, { client: p.client });
/** The install offer among the full shell's cards. */
export const InstallCard: SetupComponent | null = (p) =>
  createElement(Card, { client: p.client, storage: p.storage, t: textsFor(p.language) });
