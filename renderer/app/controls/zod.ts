// zod for the interface's forms. The pages' policy forbids eval, so zod must
// not even probe for it: importing z from here configures that first.
import { z } from "zod";

z.config({ jitless: true });

export { z };
