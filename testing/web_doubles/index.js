export { attachLauncher, folderCommands } from "./launcher_stand_in.js";
export { startWebApiDouble } from "./web_api_double.js";
export { exceptionRefusal, startAgentDouble } from "./agent_double.js";
export { startErrorSink } from "./error_sink.js";
export { startCommunityDouble } from "./community_double.js";
export { startPaymentWidgetEcho } from "./payment_widget_echo.js";
