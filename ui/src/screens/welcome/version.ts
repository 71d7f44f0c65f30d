export const WELCOME_FLOW_VERSION = 1;
