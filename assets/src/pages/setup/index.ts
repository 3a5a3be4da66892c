// What other pages use of the setup views: the setup window's face and the main page's install
// card, with the rules and texts behind them.
export { InstallCard, InstallView, SetupFace, UninstallView } from "./Setup";
export { DISMISSED_KEY, SERVICE, cardVisible, parseState, setupAPI } from "./logic";
export type { Caller, DismissStore, SetupState } from "./logic";
export { textsFor } from "./messages";
export type { Texts } from "./messages";
