import { useEffect } from "react";
import { useNavigate } from "react-router";
import { useUser } from "../web-api/use-user";
import { hasPlayed } from "./gateways";

// PayPal and Paymentwall are for players who have played.
export function usePlaytimeGuard(): void {
  const user = useUser();
  const navigate = useNavigate();
  const loaded = user.data !== undefined;
  const played = hasPlayed(user.data);
  useEffect(() => {
    if (loaded && !played) navigate("/shop/payment", { replace: true });
  }, [loaded, played, navigate]);
}
